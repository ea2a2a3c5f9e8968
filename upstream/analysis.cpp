// Overview line parsing; the analyses themselves are placeholders until they
// are built.
#include "upstream/analysis.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

// These hold the fields of the last line ScanXover parsed. Each call clears them first, so after a
// failure they are empty or zero.
long sx_number = 0;
std::string sx_subject, sx_from, sx_date, sx_msgid, sx_references;
long sx_size = 0, sx_lines = 0;
std::string sx_ext1, sx_ext2;
long sx_creation = 0;
int sx_deleted = 0;
std::string xldsubject;

namespace {

// Lines longer than this are rejected before any field is parsed.
constexpr size_t kLineMax = 8192;

// Number skips leading spaces, takes an optional minus and reads digits up to the first non-digit.
// For example " -12x" gives -12, and text with no digits gives 0.
long Number(std::string_view t) {
  long v = 0;
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + (t[i] - '0');
  return neg ? -v : v;
}

}  // namespace

// ScanXover returns 0 when the line parsed and 1 when it was rejected; the int argument is not
// used.
int ScanXover(const std::string& line, int) {
  sx_number = sx_size = sx_lines = sx_creation = 0;
  sx_deleted = 0;
  sx_subject.clear(), sx_from.clear(), sx_date.clear(), sx_msgid.clear(), sx_references.clear();
  sx_ext1.clear(), sx_ext2.clear();
  if (line.size() > kLineMax) {
    print("ScanXover: Line longer than 8192 chars - skipped.\r\n");
    return 1;
  }
  std::string_view rest(line);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  // An optional info block starts with '+' and runs to the first tab. Bit 8 of its third character
  // marks the article as deleted, and it is checked only when the block has more than two
  // characters.
  if (!rest.empty() && rest[0] == '+') {
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) {
      print("ScanXover: error occured (%s)\r\n", "No tab behind infoblock");
      return 1;
    }
    if (tab > 2 && (static_cast<unsigned char>(rest[2]) & 8)) sx_deleted = 1;
    rest.remove_prefix(tab + 1);
  }
  static const char* const kMissing[] = {
      "No tab behind article number", "No tab behind subject",    "No tab behind from", "No tab behind date",
      "No tab behind msgid",          "No tab behind references", "No tab behind size", "No tab behind lines"};
  std::string_view field[8];
  // The eight fields are number, subject, from, date, message id, references, size and lines. For
  // example "5\tS\tF\tD\t<m>\t\t100\t3" gives number 5, size 100 and 3 lines, with no extension
  // fields.
  for (int i = 0; i < 8; ++i) {
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) {
      // Servers that send no field after the line count are common: the
      // line is complete without one.
      if (i == 7) {
        field[i] = rest;
        rest = {};
        break;
      }
      print("ScanXover: error occured (%s)\r\n", kMissing[i]);
      return 1;
    }
    field[i] = rest.substr(0, tab);
    rest.remove_prefix(tab + 1);
  }
  sx_number = Number(field[0]);
  sx_subject = field[1];
  sx_from = field[2];
  sx_date = field[3];
  sx_msgid = field[4];
  sx_references = field[5];
  sx_size = Number(field[6]);
  sx_lines = Number(field[7]);
  // At most two extension fields follow the line count. If more tabs follow the second one, `last`
  // is everything after its tab.
  size_t tab = rest.find('\t');
  sx_ext1 = rest.substr(0, tab);
  std::string_view last = sx_ext1;
  if (tab != std::string_view::npos) {
    rest.remove_prefix(tab + 1);
    tab = rest.find('\t');
    sx_ext2 = rest.substr(0, tab);
    last = tab == std::string_view::npos ? std::string_view(sx_ext2) : rest.substr(tab + 1);
  }
  // The creation time follows a record separator in the last field.
  if (size_t rs = last.find('\x1e'); rs != std::string_view::npos) sx_creation = Number(last.substr(rs + 1));
  return 0;
}

// Only letters are kept, lowercased, so "Re: Foo 2" becomes "refoo"; which bytes count as letters
// depends on the C locale.
void MakeXldSubject() {
  xldsubject.clear();
  for (char c : sx_subject) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) xldsubject += char(std::tolower(u));
  }
}
void XoverAnalysis() {}
void XhdrAnalysis() {}
int AnalyseXover() { return 1; }
void AnalyseHDR() {}
int FilterRead(int) { return 0; }
void FilterFree() {}
int DownloadDecision(int, bool) { return 0; }
int CheckGood(const std::string&, const std::string&) { return 0; }
