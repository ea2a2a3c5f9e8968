// Private-profile INI reading and writing.
//
// Lines are "[section]" headers, "key=value" entries and anything else
// (comments, blank lines), which is kept untouched on write. Sections and keys
// compare without regard to case and the first match wins; blanks around
// names and values are ignored. Files are written with CR LF and replaced
// atomically.
#include "platform/ini.h"

#include <strings.h>

#include <utility>
#include <vector>

#include "platform/files.h"

namespace plat {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The section name of a header line, or false when the line is no header.
bool SectionOf(std::string_view line, std::string_view& name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(line.substr(1, close - 1));
  return true;
}

// Splits "key=value"; false for lines without '=' or comments.
bool EntryOf(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return !key.empty();
}

}  // namespace

IniFile::IniFile(std::string path, unsigned mode) : path_(std::move(path)), mode_(mode) {
  std::string text;
  if (ReadFile(path_, text)) lines_ = SplitLines(text);  // a missing file is created on Save
}

bool IniFile::Get(std::string_view section, std::string_view key, std::string& out) const {
  bool in_section = false;
  for (const std::string& line : lines_) {
    std::string_view name;
    if (SectionOf(line, name)) {
      in_section = SameName(name, section);
      continue;
    }
    std::string_view k, v;
    if (in_section && EntryOf(line, k, v) && SameName(k, key)) {
      // Quotes around a whole value are dropped, as the platform reader did.
      if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        v = v.substr(1, v.size() - 2);
      out.assign(v);
      return true;
    }
  }
  return false;
}

void IniFile::Set(std::string_view section, std::string_view key, const char* value) {
  std::vector<std::string>& lines = lines_;
  std::string entry = value ? std::string(key) + "=" + value : std::string();
  changed_ = true;
  bool done = false;
  long section_line = -1, last_in_section = -1;
  bool in_section = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view name;
    if (SectionOf(lines[i], name)) {
      if (in_section) break;  // first matching section ended without the key
      in_section = SameName(name, section);
      if (in_section) section_line = long(i), last_in_section = long(i);
      continue;
    }
    if (!in_section) continue;
    std::string_view k, v;
    if (EntryOf(lines[i], k, v) && SameName(k, key)) {
      if (value)
        lines[i] = entry;
      else
        lines.erase(lines.begin() + long(i));
      done = true;
    } else if (!Trim(lines[i]).empty()) {
      last_in_section = long(i);
    }
  }
  if (!done && value) {
    if (section_line < 0) {
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + last_in_section + 1, entry);
    }
  }
}

bool IniFile::Save() {
  if (!changed_) return true;
  std::string outtext;
  for (const auto& l : lines_) {
    outtext += l;
    outtext += "\r\n";
  }
  if (!WriteFileAtomic(path_, outtext, mode_)) return false;
  changed_ = false;
  return true;
}

bool IniRead(const std::string& path, std::string_view section, std::string_view key, std::string& out) {
  return IniFile(path).Get(section, key, out);
}

bool IniWrite(const std::string& path, std::string_view section, std::string_view key, const char* value,
              unsigned mode) {
  IniFile file(path, mode);
  file.Set(section, key, value);
  return file.Save();
}

}  // namespace plat
