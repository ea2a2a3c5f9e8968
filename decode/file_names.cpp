// File types, name cleaning and the subject parsers.
#include "decode/file_names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/header_scan.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/text.h"

namespace {

// The length of each sequence comes from its lead byte. For example, C3 A9 is accepted: the lead
// gives 2, C3 is at least C2, and A9 is a continuation byte. A lone Latin-1 E9 at the end of the
// text fails, because it announces 3 bytes.
bool ValidUtf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    // Continuation bytes 80–BF and bytes F8–FF used as a lead give 0, and so they are invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    if (len == 2 && c < 0xC2) return false;  // overlong
    for (size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// The test c != 0 is needed because strchr also finds the terminating NUL, which would otherwise
// put NUL in every set.
bool InSet(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// The characters that end a name in a subject.
bool NameStop(char c, bool quoted) {
  // Inside quotes, blanks and '(' belong to the name.
  if (quoted) return InSet(static_cast<unsigned char>(c), "<>:\\/\"");
  return InSet(static_cast<unsigned char>(c), " <>:\\/(\"");
}

// Finds the name around the first recognised type in `low`; false when none.
bool NameAround(const std::string& low, bool widen_quoted, size_t& start, size_t& len) {
  const char* type = IsPicture(low.c_str());
  if (!type) return false;
  size_t at = low.find(type);
  while (at != std::string::npos && at > 0 && low[at - 1] == ' ') at = low.find(type, at + 1);
  if (at == std::string::npos) return false;
  size_t end = at + 1;
  while (end < low.size() && !NameStop(low[end], false)) ++end;
  // A name that ends at '"' or '>' is taken as quoted. The backward walk then passes blanks: in
  // `post "my cat.jpg"` it yields "my cat.jpg", where an unquoted walk yields only "cat.jpg".
  const bool quoted = widen_quoted && end < low.size() && (low[end] == '"' || low[end] == '>');
  size_t b = at;
  while (b > 0 && !NameStop(low[b - 1], quoted)) --b;
  start = b;
  len = end - b;
  return len > 0;
}

}  // namespace

bool FilenameRefused(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// The steps run in this order: cut the directories, trim the ends, replace the inner characters,
// convert to UTF-8, cut the length. Each change adds one to the count.
int CleanFilename(char* name) {
  static const char* const kEnds = " :/|\\\"<>?*@";
  std::string orig(name);
  std::string s = orig;
  int count = 0;
  if (size_t p = s.find_last_of('\\'); p != std::string::npos) {
    s.erase(0, p + 1);
    ++count;
  }
  if (size_t p = s.find_last_of('/'); p != std::string::npos) {
    s.erase(0, p + 1);
    ++count;
  }
  size_t b = 0;
  // Leading control characters and characters of kEnds are removed; the trailing trim below also
  // drops ',', ';' and '_'.
  while (b < s.size() && (static_cast<unsigned char>(s[b]) < 32 || InSet(static_cast<unsigned char>(s[b]), kEnds))) {
    ++b;
    ++count;
  }
  s.erase(0, b);
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c >= 32 && !InSet(c, kEnds) && !InSet(c, ",;_")) break;
    s.pop_back();
    ++count;
  }
  for (char& ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 0x7F || InSet(c, "<>?\\|\"*/:")) {
      ch = '_';
      ++count;
    }
  }
  // Names arrive in any byte encoding: valid UTF-8 stays as it is, anything
  // else is read as Latin-1, so no name is dropped and every name is UTF-8.
  if (!ValidUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size())) {
    std::string u;
    for (unsigned char c : s) {
      if (c < 0x80) {
        u += static_cast<char>(c);
      } else {
        // Each Latin-1 byte of 0x80 or more becomes two bytes. For example, E9 becomes C3 A9 (C0 |
        // 3, then 80 | 29).
        u += static_cast<char>(0xC0 | (c >> 6));
        u += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    s = u;
    ++count;
  }
  const size_t before = s.size();
  // The cut comes after the conversion, which can double the length. The copy back then writes up
  // to 260 bytes, so `name` needs room for that many.
  CutUtf8(s, 259);
  if (s.size() != before) ++count;
  std::memcpy(name, s.c_str(), s.size() + 1);
  if (count) {
    print("  Filename of attachment modified (%d times)\r\n", count);
    print("  Original name: %s\r\n", orig.c_str());
    print("  Cleaned name: %s\r\n", name);
  }
  return count;
}

std::optional<SubjectName> CheckForFilenames(std::string_view text) {
  if (text.size() >= 1001 || text.find('.') == std::string_view::npos) return std::nullopt;
  const std::string low = plat::AsciiLower(text);
  // The test runs on the lowered text, so "Re:" and "RE:" also mark a reply.
  if (low.compare(0, 3, "re:") == 0) return std::nullopt;
  size_t start = 0, len = 0;
  if (!NameAround(low, true, start, len)) return std::nullopt;
  return SubjectName{low.substr(start, len), start, len};
}

std::optional<SubjectName> ExtractFilename(std::string_view text, bool anyway) {
  if (text.find('.') == std::string_view::npos) return std::nullopt;
  const std::string low = plat::AsciiLower(text);
  if (low.compare(0, 3, "re:") == 0 && !anyway) return std::nullopt;
  size_t start = 0, len = 0;
  if (!NameAround(low, false, start, len)) return std::nullopt;
  return SubjectName{low.substr(start, len), start, len};
}

namespace {

// The number at the start of `t` as atol reads it (blanks, a sign, digits),
// held within +-1000000 (more than any part count): a provider's 20 digits
// do not overflow.
long Bounded(std::string_view t) {
  size_t k = 0;
  while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
  const bool minus = k < t.size() && t[k] == '-';
  if (k < t.size() && (t[k] == '-' || t[k] == '+')) ++k;
  long v = 0;
  for (; k < t.size() && std::isdigit(static_cast<unsigned char>(t[k])); ++k)
    v = std::min(v * 10 + (t[k] - '0'), 1000000L);
  return minus ? -v : v;
}

}  // namespace

PartMarker ExtractSection(std::string_view text, char brack1, char brack2) {
  size_t from = text.size();
  while (from > 0) {
    // Searching from from - 1 moves to an earlier opening bracket on each pass, so the last
    // complete marker wins.
    size_t open = text.rfind(brack1, from - 1);
    if (open == std::string_view::npos) break;
    from = open;
    // The character after the opening one is skipped; a bracket at the end
    // of the text opens nothing.
    size_t i = std::min(open + 2, text.size());
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '/') {
      // For example, in "foo (3/12)" the open is at 4 and the '/' at 6, so section is 3. The
      // digits "12" end at 9, where ')' closes the marker, and the result is {0, 3, 12, 4}.
      long section = Bounded(text.substr(open + 1, i - open - 1));
      size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      long total = Bounded(text.substr(i + 1, j - i - 1));
      // A total above 10000, or a wrong closing character, sends the search back to an earlier
      // bracket.
      if (j < text.size() && text[j] == brack2 && total <= 10000)
        return PartMarker{0, int(section), int(total), int(open)};
      continue;
    }
    // The skipped character is the 'A' of "ALL/". For example, "[ALL/5]" gives result 2; the
    // comparison keeps case.
    if (text.substr(i).compare(0, 3, "LL/") == 0) return PartMarker{2};
  }
  return PartMarker{};
}

void CleanHeader(std::string& text) {
  std::string out;
  size_t pos = 0;
  bool dropping = false, in_head = true;
  // The text is walked line by line, each line with its ending. The header part ends at the first
  // empty line, and the body is copied unchanged.
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    size_t next = e == std::string::npos ? text.size() : e + 1;
    std::string_view line(text.data() + pos, next - pos);
    if (in_head) {
      if (line == "\n" || line == "\r\n") {
        in_head = false;
        dropping = false;
      } else if (line[0] == ' ' || line[0] == '\t') {
        if (dropping) {
          pos = next;
          continue;
        }
      } else {
        dropping = HeaderNameIs(line, "Newsgroups") || HeaderNameIs(line, "Received") || HeaderNameIs(line, "To");
        if (dropping) {
          pos = next;
          continue;
        }
      }
    }
    out.append(line);
    pos = next;
  }
  text.swap(out);
}
