// Overview line parsing and the date of an overview line.
#include "store/overview_line.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "store/article_record.h"

namespace {

// Lines longer than this are rejected before any parsing.
constexpr size_t kLineMax = 8192;

// A number field; more digits than a long holds give LONG_MAX (a
// provider's field must not overflow).
long Number(std::string_view t) {
  long v = 0;
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    const int d = t[i] - '0';
    v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
  }
  return neg ? -v : v;
}

}  // namespace

int ScanXover(const std::string& line, int, XoverFields& x) { return ScanXoverLine(line, x); }

// Returns 0 when the line is parsed and 1 when it is rejected. All fields are cleared first. A
// line rejected for its message ID still keeps the number, subject, from and date fields set
// before the check.
int ScanXoverLine(std::string_view line, XoverFields& x) {
  x.sx_number = x.sx_size = x.sx_lines = x.sx_creation = 0;
  x.sx_deleted = 0;
  x.sx_subject.clear(), x.sx_from.clear(), x.sx_date.clear(), x.sx_msgid.clear(), x.sx_references.clear();
  x.sx_ext1.clear(), x.sx_ext2.clear();
  if (line.size() > kLineMax) {
    print("ScanXover: Line longer than 8192 chars - skipped.\r\n");
    return 1;
  }
  std::string_view rest = line;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  // An optional info block starting with '+' runs up to the first tab. Bit 8 of its third byte
  // marks the article as deleted; that byte is only examined when the tab comes after it.
  if (!rest.empty() && rest[0] == '+') {
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) {
      print("ScanXover: error occured (%s)\r\n", "No tab behind infoblock");
      return 1;
    }
    if (tab > 2 && (static_cast<unsigned char>(rest[2]) & 8)) x.sx_deleted = 1;
    rest.remove_prefix(tab + 1);
  }
  static const char* const kMissing[] = {
      "No tab behind article number", "No tab behind subject",    "No tab behind from", "No tab behind date",
      "No tab behind msgid",          "No tab behind references", "No tab behind size", "No tab behind lines"};
  std::string_view field[8];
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
  x.sx_number = Number(field[0]);
  x.sx_subject = field[1];
  x.sx_from = field[2];
  x.sx_date = field[3];
  std::string_view id = field[4];
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  if (!MsgIdValid(id)) {
    print("ScanXover: error occured (%s)\r\n", "MsgID invalid");
    return 1;
  }
  x.sx_msgid = id;
  x.sx_references = field[5];
  x.sx_size = Number(field[6]);
  x.sx_lines = Number(field[7]);
  // Up to two extension fields may follow the line count. `last` points at the field that may
  // carry the creation time: ext1 alone, ext2, or the text after a third tab.
  size_t tab = rest.find('\t');
  x.sx_ext1 = rest.substr(0, tab);
  std::string_view last = x.sx_ext1;
  if (tab != std::string_view::npos) {
    rest.remove_prefix(tab + 1);
    tab = rest.find('\t');
    x.sx_ext2 = rest.substr(0, tab);
    last = tab == std::string_view::npos ? std::string_view(x.sx_ext2) : rest.substr(tab + 1);
  }
  for (std::string* f : {&x.sx_subject, &x.sx_from, &x.sx_date, &x.sx_references, &x.sx_ext1, &x.sx_ext2})
    BlankOverviewBreaks(*f);
  // The creation time follows a record separator in the last field.
  if (size_t rs = last.find('\x1e'); rs != std::string_view::npos) x.sx_creation = Number(last.substr(rs + 1));
  return 0;
}

// Replaces CR, LF and NUL in place without changing the length.
void BlankOverviewBreaks(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') p[i] = ' ';
}

// Keeps only letters, in lowercase: "Re: Hello, World 2" gives "rehelloworld".
std::string MakeXldSubject(std::string_view subject) {
  std::string out;
  for (char c : subject) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) out += char(std::tolower(u));
  }
  return out;
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long DaysFromCivil(long y, long m, long d) {
  // The year is counted from March so that a leap day falls at the year's end; each 400-year era
  // is 146097 days. For the epoch, y=1969, era=4, yoe=369 and doy=306 give doe=135080;
  // 4*146097+135080 = 719468, so the result is 0.
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Reads "day month year [hh:mm[:ss]] [zone]" and returns seconds since the epoch in UTC. A leading
// weekday is skipped because the search for the first number passes over letters. Returns -1 when
// the day, month or year is missing, or the day is outside 1..31.
long ArticleDateSeconds(std::string_view d) {
  size_t i = 0;
  auto next_number = [&](long& v) {
    while (i < d.size() && !std::isdigit(static_cast<unsigned char>(d[i]))) ++i;
    if (i == d.size()) return false;
    v = 0;
    // Each number takes at most 9 digits, so it always fits in a long.
    for (int k = 0; i < d.size() && std::isdigit(static_cast<unsigned char>(d[i])) && k < 9; ++i, ++k)
      v = v * 10 + (d[i] - '0');
    return true;
  };
  long day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!next_number(day)) return -1;
  while (i < d.size() && !std::isalpha(static_cast<unsigned char>(d[i]))) ++i;
  if (d.size() - i < 3) return -1;
  static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  char mon[3];
  for (int k = 0; k < 3; ++k) mon[k] = char(std::tolower(static_cast<unsigned char>(d[i + k])));
  long month = 0;
  for (int m = 0; m < 12; ++m)
    if (std::string_view(kMonths + 3 * m, 3) == std::string_view(mon, 3)) month = m + 1;
  if (month == 0 || !next_number(year)) return -1;
  // Two-digit years 80..99 become 19xx, and 0..79 become 20xx. Years 1900..1950 are then moved on
  // a century, so both "30" and "1930" give 2030.
  if (year < 100) year += year >= 80 ? 1900 : 2000;
  if (year >= 1900 && year <= 1950) year += 100;
  if (next_number(hour) && next_number(minute)) {
    // Seconds are optional: "hh:mm +zone".
    if (i < d.size() && d[i] == ':') next_number(second);
  }
  while (i < d.size() && d[i] == ' ') ++i;
  long add = 0;  // seconds that turn the zone's time into UTC
  // A numeric zone gives up to four digits as hhmm: "+0200" gives off = 7200 and add = -7200.
  // Letters after the sign are not read.
  if (i < d.size() && (d[i] == '+' || d[i] == '-') && i + 1 < d.size() &&
      std::isdigit(static_cast<unsigned char>(d[i + 1]))) {
    long hhmm = 0;
    size_t j = i + 1;
    for (int k = 0; k < 4 && j < d.size() && std::isdigit(static_cast<unsigned char>(d[j])); ++k, ++j)
      hhmm = hhmm * 10 + (d[j] - '0');
    long off = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
    add = d[i] == '+' ? -off : off;
  } else if (i < d.size() && std::isalpha(static_cast<unsigned char>(d[i]))) {
    std::string zone;
    for (; i < d.size() && std::isalpha(static_cast<unsigned char>(d[i])); ++i)
      zone += char(std::tolower(static_cast<unsigned char>(d[i])));
    static const struct {
      const char* name;
      int hours;
    } kZones[] = {{"pst", 8}, {"pdt", 7}, {"mst", 7}, {"mdt", 6},  {"cst", 6},
                  {"cdt", 5}, {"est", 5}, {"edt", 5}, {"met", -1}, {"bst", -1}};
    for (const auto& z : kZones)
      if (zone == z.name) add = long(z.hours) * 3600;
  }
  if (day < 1 || day > 31) return -1;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second + add;
}
