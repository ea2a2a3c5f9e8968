// Case folding for names that compare without regard to case (group names,
// header and command keywords, user names): ASCII letters only, whatever the
// locale, so a name folds the same way everywhere.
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

}  // namespace plat
