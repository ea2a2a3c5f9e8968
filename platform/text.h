// Small text helpers. Case folding for names that compare without regard to
// case (group names, header and command keywords, user names): ASCII letters
// only, whatever the locale, so a name folds the same way everywhere.
#pragma once
#include <string>
#include <string_view>

namespace plat {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
inline std::string CutUtf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace plat
