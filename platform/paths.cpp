// Folder table: one spelling of each folder name, resolved below the start
// directory unless a setting names an absolute path.
#include "platform/paths.h"

#include <array>

namespace plat {

namespace {

// Indexed by the Dir value, so this order must follow the enum's. The Start entry is empty because
// it is the start directory itself.
constexpr std::array<std::string_view, size_t(Dir::Count_)> kNames = {
    "",  // Start
    "data", "log",  "bag", "msg",      "Temp", "hosts",    "server",  "files",    "Jobs",
    "Base", "Mail", "Web", "schedule", "dial", "AutoPost", "PicSort", "BagInput",
};

std::string g_start = ".";
// Empty until ResetDirs runs. DirPath treats an empty slot 0 as not yet filled.
std::array<std::string, size_t(Dir::Count_)> g_dirs;

}  // namespace

std::string_view DefaultDirName(Dir d) { return kNames[size_t(d)]; }

std::string NativePath(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Exactly one slash joins the pieces: ("a/", "/b") and ("a", "b") both give "a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string s(a);
  if (s.back() != '/') s += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  s += b;
  return s;
}

void ResetDirs() {
  for (size_t i = 0; i < g_dirs.size(); ++i) g_dirs[i] = i == 0 ? g_start : JoinPath(g_start, kNames[i]);
}

void SetStartDir(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  g_start = std::move(path);
  // This overwrites every folder set before, so SetDir calls must come after it.
  ResetDirs();
}

const std::string& StartDir() { return g_start; }

void SetDir(Dir d, std::string_view path) {
  std::string p = NativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // An empty setting falls back to the default name, for example "log" below the start directory.
  if (p.empty()) p = std::string(kNames[size_t(d)]);
  g_dirs[size_t(d)] = p.front() == '/' ? p : JoinPath(g_start, p);
}

const std::string& DirPath(Dir d) {
  if (g_dirs[0].empty()) ResetDirs();
  return g_dirs[size_t(d)];
}

std::string PathIn(Dir d, std::string_view name) { return JoinPath(DirPath(d), NativePath(name)); }

}  // namespace plat
