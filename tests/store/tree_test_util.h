// Shared helpers of the tree tests: a temporary start folder (logs and
// tree files land there), captured event texts, raw file access.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/log.h"
#include "platform/paths.h"
#include "store/tree.h"
#include "store/tree_check.h"
#include "store/tree_format.h"
#include "tests/support/start_folder.h"

namespace treetest {

inline std::string& Events() {
  static std::string events;
  return events;
}
inline void CaptureSink(const char* text, int kind) {
  if (kind == 1) Events() += text;
}

using testsupport::ReadAll;
using testsupport::WriteAll;
inline uint32_t Word(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
inline void PutWord(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

// True when the checker finds the file sound; every defect it reports fails the test.
inline bool Clean(const std::string& path) {
  TreeCheckReport rep;
  bool ok = TreeCheckFile(path, rep);
  for (auto& e : rep.errors) ADD_FAILURE() << e;
  return ok;
}

inline void CloseAllSlots() {
  for (int s = 0; s < kTreeSlots; ++s) {
    if (TreeIsOpen(s)) {
      TreeClose(s);
    }
  }
  tree1_flag = tree5_flag = 0;
}

// Files opened while this lives use pread/pwrite instead of a mapping.
struct WithoutMapping {
  WithoutMapping() { tree::SetMapping(false); }
  ~WithoutMapping() { tree::SetMapping(true); }
  WithoutMapping(const WithoutMapping&) = delete;
  WithoutMapping& operator=(const WithoutMapping&) = delete;
};

// Each test runs in a fresh start folder with every slot closed.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(std::initializer_list<plat::Dir>{}, "orvalt-tree-");
    dir_ = folder_->path;
    plat::SetDir(plat::Dir::Data, dir_);
    Events().clear();
    SetLogSink(CaptureSink);
    TreeInit();
  }
  void TearDown() override {
    CloseAllSlots();
    SetLogSink(nullptr);
    folder_.reset();
    plat::ResetDirs();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::optional<testsupport::StartFolder> folder_;
  std::string dir_;
};

}  // namespace treetest
