// Shared fixture of the tests that store articles: the group table fixture
// with a data base, a group of article files "alt.files" and a data base
// group "alt.base".
#pragma once
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "groups_test_util.h"
#include "store/articles.h"
#include "store/base_data.h"

namespace groupstest {

inline std::string Article(const std::string& id, const std::string& group, const std::string& body) {
  return "From: poster@example.invalid\r\nNewsgroups: " + group + "\r\nSubject: test " + id + "\r\nMessage-ID: " + id +
         "\r\nDate: 05 Mar 2026 09:04:03 +0100\r\nLines: 1\r\n\r\n" + body;
}

class ArticleStoreTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    std::filesystem::create_directories(plat::DirPath(plat::Dir::Base));
    base_maxlen = 1;
    data_insert = 0;
    BaseInit();
    ASSERT_EQ(AddNewGroup("alt.files", 1, 0, 0), 0);
    ASSERT_EQ(AddNewGroup("alt.base", 1, 0, 0), 0);
    grp[GetGroupNumber("alt.base")].grp_base = 1;
  }
  void TearDown() override {
    BaseShutdown();
    GroupsTest::TearDown();
  }
  // Stores an article through a temporary file, as fetching does.
  int Store(const std::string& group, const std::string& id, const std::string& text) {
    std::string tmp = plat::PathIn(plat::Dir::Temp, "in" + std::to_string(++n_) + ".tmp");
    WriteAll(tmp, text);
    return XmanAddArticle(group.c_str(), tmp.c_str(), id);
  }
  int n_ = 0;
};

}  // namespace groupstest
