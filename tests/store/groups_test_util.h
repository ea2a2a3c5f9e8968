// Shared fixture of the group table and header file tests: a fresh start
// folder with data, server, hosts and temporary folders, the message-id index
// open in slot 1, an empty group table and the logged event texts.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/tree_check.h"
#include "tests/support/start_folder.h"

namespace groupstest {

inline std::string& Events() {
  static std::string events;
  return events;
}
inline void CaptureSink(const char* text, int) { Events() += text; }

using testsupport::ReadAll;
using testsupport::WriteAll;

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    // Whatever a test did, the trees it leaves are sound.
    for (const char* name : {"msg-tree.dat", "cantree.dat"}) {
      const std::string path = Data(name);
      if (!plat::FileExists(path)) continue;
      TreeCheckReport rep;
      TreeCheckFile(path, rep);
      for (const std::string& e : rep.errors) ADD_FAILURE() << name << ": " << e;
    }
    tree1_flag = tree5_flag = 0;
    for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
    group_anz = 0;
    SetLogSink(nullptr);
  }
  std::string Data(const std::string& n) const { return plat::PathIn(plat::Dir::Data, n); }
  std::string Server(const std::string& n) const { return plat::PathIn(plat::Dir::Server, n); }

  // Made before SetUp and removed after TearDown, around all the test does.
  testsupport::StartFolder folder_{{plat::Dir::Data, plat::Dir::Server, plat::Dir::Hosts, plat::Dir::Temp},
                                   "orvalt-groups-"};
  const std::string& dir_ = folder_.path;
};

}  // namespace groupstest
