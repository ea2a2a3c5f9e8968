// Shared fixture of the group table and header file tests: a fresh start
// folder with data, server, hosts and temporary folders, the message-id index
// open in slot 1, an empty group table and the logged event texts.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/tree.h"

namespace groupstest {

inline std::string& Events() {
  static std::string events;
  return events;
}
inline void CaptureSink(const char* text, int) { Events() += text; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/orvalt-groups-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    plat::SetStartDir(dir_);
    for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Hosts, plat::Dir::Temp})
      std::filesystem::create_directories(plat::DirPath(d));
    Events().clear();
    SetLogSink(CaptureSink);
    for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
    group_anz = 0;
    server_busy = 0;
    flag_xpost = 0;
    flag_keep_headers = 0;
    base_default = 0;
    TreeInit();
    ASSERT_EQ(TreeStart(1), 0);
  }
  void TearDown() override {
    for (int s = 0; s < kTreeSlots; ++s)
      if (TreeIsOpen(s)) {
        TreeClose(s);
      }
    tree1_flag = tree5_flag = 0;
    for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
    group_anz = 0;
    SetLogSink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string Data(const std::string& n) const { return plat::PathIn(plat::Dir::Data, n); }
  std::string Server(const std::string& n) const { return plat::PathIn(plat::Dir::Server, n); }

  std::string dir_;
};

}  // namespace groupstest
