// The part marker "(k/n)" or "[k/n]" of a multipart subject, and the
// entries of the list that make up one multipart post.
#include <cctype>
#include <unordered_map>

#include "reader/xlist.h"

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// One pass with one bracket pair; 0 none, -1 stop (no multipart at all),
// else the part number. `bracket_seen` tells whether square brackets met
// on the way make a second pass worth it.
int MarkerPass(std::string_view s, char open, char close, bool& bracket_seen, MultipartMarker& m) {
  size_t slash = s.rfind('/');
  for (; slash != std::string_view::npos && slash > 0;
       slash = slash ? s.rfind('/', slash - 1) : std::string_view::npos) {
    size_t i = slash + 1;
    long n = 0;
    while (i < s.size() && Digit(s[i])) {
      if (n <= 10000) n = n * 10 + (s[i] - '0');
      ++i;
    }
    if (i >= s.size() || s[i] != close) {
      if (open == '(' && i < s.size() && s[i] == ']') bracket_seen = true;
      continue;
    }
    if (n == 0 || n > 10000) continue;
    if (n == 1) return -1;
    size_t j = slash - 1;
    while (j > 0 && Digit(s[j])) --j;
    if (j == 0) return 0;
    if (s[j] == 'L' || s[j] == 'l') return -1;
    if (s[j] != open) {
      if (open == '(' && s[j] == '[') bracket_seen = true;
      continue;
    }
    long k = 0;
    for (size_t p = j + 1; p < slash && k <= 10000; ++p) k = k * 10 + (s[p] - '0');
    if (k < 1 || k > n) return 0;
    m = MultipartMarker{int(k), int(n), int(j), int(i)};
    return int(k);
  }
  return 0;
}

}  // namespace

MultipartMarker FindMultipartPos(std::string_view subject) {
  MultipartMarker m;
  bool brackets = false;
  int k = MarkerPass(subject, '(', ')', brackets, m);
  if (k == 0 && brackets) k = MarkerPass(subject, '[', ']', brackets, m);
  return k > 0 ? m : MultipartMarker{};
}

std::vector<std::vector<long>> ScanForParts(const std::vector<long>& positions) {
  std::vector<std::vector<long>> out(positions.size());
  if (positions.empty()) return out;
  // One pass over the list files every entry with a part marker under the
  // subject up to its opening bracket, so many posts cost one pass.
  struct Part {
    long position, part;
  };
  std::unordered_map<std::string_view, std::vector<Part>> by_prefix;
  for (long p = 1; p <= xlist.xlanz; ++p) {
    std::string_view subject = XlSubject(xlist.xl_index[p]);
    if (subject.find('/') == std::string_view::npos) continue;
    const MultipartMarker m = FindMultipartPos(subject);
    if (m.section <= 0) continue;
    by_prefix[subject.substr(0, size_t(m.open) + 1)].push_back({p, m.section});
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    const long at = positions[i];
    if (at < 1 || at > xlist.xlanz) continue;
    std::string_view subject = XlSubject(xlist.xl_index[at]);
    const MultipartMarker m = FindMultipartPos(subject);
    if (m.section <= 0) continue;
    auto it = by_prefix.find(subject.substr(0, size_t(m.open) + 1));
    if (it == by_prefix.end()) continue;
    // Of two headers of one part the one nearer to `at` wins, the later
    // one on a tie: the order of a walk p, p+1, p-1, p+2, ...
    std::vector<long>& parts = out[i];
    parts.assign(size_t(m.total) + 1, 0);
    auto nearer = [at](long a, long b) {
      long da = a > at ? a - at : at - a, db = b > at ? b - at : at - b;
      return da != db ? da < db : a > b;
    };
    for (const Part& c : it->second)
      if (c.part >= 1 && c.part <= m.total && (!parts[size_t(c.part)] || nearer(c.position, parts[size_t(c.part)])))
        parts[size_t(c.part)] = c.position;
  }
  return out;
}
