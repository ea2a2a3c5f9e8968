// Temporary folders of the unit tests: a fresh folder that goes with all it
// holds, and the same made the program's start folder, so every file a test
// makes lands in it and no test sees the files of another.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/paths.h"

namespace testsupport {

class TempFolder {
 public:
  // The prefix names the folder under /tmp, so a leftover says who made it.
  explicit TempFolder(std::string prefix = "orvalt-unit-") {
    std::string t = "/tmp/" + prefix + "XXXXXX";
    // A test without its folder would write elsewhere: stop it instead.
    if (!mkdtemp(t.data())) throw std::runtime_error("cannot make " + t);
    path = t;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// While this lives the folder is the start folder, with the named folders
// made in it; the start folder before it comes back at the end.
class StartFolder : public TempFolder {
 public:
  explicit StartFolder(std::initializer_list<plat::Dir> dirs = {}, std::string prefix = "orvalt-unit-")
      : TempFolder(std::move(prefix)), previous_(plat::StartDir()) {
    plat::SetStartDir(path);
    for (plat::Dir d : dirs) std::filesystem::create_directories(plat::DirPath(d));
  }
  ~StartFolder() { plat::SetStartDir(previous_); }

 private:
  std::string previous_;
};

// Whole files as bytes, for comparing what the program wrote.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file, making its folder first when needed.
inline void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

}  // namespace testsupport
