// Private-profile INI files: "[section]" lines and "key=value" lines.
// Sections and keys match without regard to case, the first match wins,
// values are trimmed. Writes keep every other line (comments, unknown keys),
// use CR LF, and replace the file atomically.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Longest value a read returns (the platform read buffer held 255 bytes).
constexpr size_t kIniValueMax = 254;

// Reads a value; false when the file, section or key is missing. The value
// comes back whole: callers decide what a value over kIniValueMax means.
bool IniRead(const std::string& path, std::string_view section, std::string_view key, std::string& out);
// Writes (or with value == nullptr removes) a key. `mode` is used when the file
// is created; files that hold passwords use 0600. Returns false on failure.
bool IniWrite(const std::string& path, std::string_view section, std::string_view key, const char* value,
              unsigned mode = 0644);

// A whole INI file held in memory, for many reads and writes in a row: read
// once, edited in memory (as IniRead and IniWrite would), written once.
class IniFile {
 public:
  explicit IniFile(std::string path, unsigned mode = 0644);
  bool Get(std::string_view section, std::string_view key, std::string& out) const;
  // Sets (or with value == nullptr removes) a key in memory.
  void Set(std::string_view section, std::string_view key, const char* value);
  // Replaces the file atomically when something was set; false on failure.
  bool Save();
  bool Changed() const { return changed_; }

 private:
  std::string path_;
  unsigned mode_;
  std::vector<std::string> lines_;
  bool changed_ = false;
};

}  // namespace plat
