// Group table: load, add, delete, codes, names from outside, global list.
#include <algorithm>
#include <filesystem>
#include <random>

#include "groups_test_util.h"
#include "platform/files.h"
#include "platform/ini.h"

using namespace groupstest;
namespace fs = std::filesystem;

TEST_F(GroupsTest, FreshInstallationGetsAnnounceGroup) {
  // With no list present, ReadGroupList creates orvalt.announce with code 1 and writes
  // grp-list.dat.
  EXPECT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(group_anz, 1);
  EXPECT_EQ(grp[1].grp_name, "orvalt.announce");
  EXPECT_EQ(grp[1].grp_code, 1);
  EXPECT_EQ(ReadAll(Data("grp-list.dat")), "orvalt.announce\r\n");
  // Loaded again from the files it wrote.
  EXPECT_EQ(ReadGroupList(), 0);
  // The reload keeps the defaults: an empty header range 2..1, download mode 1 and visible.
  ASSERT_EQ(group_anz, 1);
  EXPECT_EQ(grp[1].grp_headmin, 2);
  EXPECT_EQ(grp[1].grp_headmax, 1);
  EXPECT_EQ(grp[1].grp_downmode, 1);
  EXPECT_EQ(grp[1].grp_visible, 1);
}

TEST_F(GroupsTest, DeleteMiddleGroupKeepsOthersAndReaddKeepsCode) {
  for (const char* g : {"alt.a", "alt.b", "alt.c", "alt.d", "alt.e"}) ASSERT_EQ(AddNewGroup(g, 0, 0, 1), 0);
  // Each group gets values scaled by its index, so after the delete the test can tell which
  // group's data moved into each entry.
  for (int i = 1; i <= 5; ++i) {
    grp[i].grp_headmax = 100 * i;
    grp[i].grp_unread = i;
    grp[i].grp_bytes = 1.5 * i;
    grp[i].grp_ownfile = i % 3;
    grp[i].grp_ownfilename = "f" + std::to_string(i);
    grp[i].grp_crdate = 240100 + i;
    ASSERT_EQ(GroupDataWrite(i), 0);
  }
  server_busy = 1;
  // While server_busy is set, the delete is refused with 2 and the table keeps all 5 entries.
  EXPECT_EQ(GroupDelete("alt.c"), 2);
  EXPECT_EQ(group_anz, 5);
  server_busy = 0;
  // The directory moves to deleted.grp and the later entries shift down whole. Entry 3 now holds
  // code 4, headmax 400 and date 240104, entry 4 holds bytes 7.5 from 1.5 * 5, and entry 5 is
  // cleared.
  ASSERT_EQ(GroupDelete("alt.c"), 0);
  EXPECT_FALSE(fs::exists(Server("alt.c")));
  EXPECT_TRUE(fs::exists(dir_ + "/deleted.grp/alt.c"));
  ASSERT_EQ(group_anz, 4);
  EXPECT_EQ(grp[3].grp_name, "alt.d");
  EXPECT_EQ(grp[4].grp_name, "alt.e");
  EXPECT_EQ(grp[3].grp_code, 4);
  EXPECT_EQ(grp[3].grp_headmax, 400);
  EXPECT_EQ(grp[4].grp_unread, 5);
  EXPECT_EQ(grp[4].grp_bytes, 7.5);
  EXPECT_EQ(grp[3].grp_ownfile, 1);
  EXPECT_EQ(grp[4].grp_ownfilename, "f5");
  EXPECT_EQ(grp[3].grp_crdate, 240104);
  EXPECT_TRUE(grp[5].grp_name.empty());
  EXPECT_EQ(ReadAll(Data("grp-list.dat")), "alt.a\r\nalt.b\r\nalt.d\r\nalt.e\r\n");

  ASSERT_EQ(AddNewGroup("alt.c", 0, 0, 0), 0);
  // The register still lists alt.c as 3, so adding it again reuses that code.
  EXPECT_EQ(grp[5].grp_code, 3);
  // Deleted a second time: the first copy in the bin stays.
  ASSERT_EQ(GroupDelete("alt.c"), 0);
  // The name in the bin is taken, so the second copy gets the suffix _1.
  EXPECT_TRUE(fs::exists(dir_ + "/deleted.grp/alt.c_1"));
  EXPECT_EQ(DeleteGroup("alt.zz"), 1);
}

TEST_F(GroupsTest, SwapExchangesWholeEntries) {
  ASSERT_EQ(AddNewGroup("alt.one", 1, 0, 0), 0);
  ASSERT_EQ(AddNewGroup("alt.two", 0, 1, 0), 0);
  grp[1].grp_headanz = 7;
  // The whole entry moves, code included, and lookup by name follows it.
  SwapGroups(1, 2);
  EXPECT_EQ(grp[1].grp_name, "alt.two");
  EXPECT_EQ(grp[1].grp_autoload, 1);
  EXPECT_EQ(grp[2].grp_headanz, 7);
  EXPECT_EQ(grp[2].grp_code, 1);
  EXPECT_EQ(GetGroupNumber("alt.one"), 2);
}

TEST_F(GroupsTest, NewCodeIsAboveLineCountAndHighestCode) {
  struct Case {
    const char* reg;
    long want;
  } cases[] = {
      {"# NEVER REMOVE LINES FROM THIS FILE !\r\n1,a.a\r\n2,a.b\r\n5,a.c\r\n", 6},
      {"1,a.a\r\n2,a.b\r\n3,a.c\r\n4,a.d\r\n", 5},
      {"", 1},
  };
  for (const auto& c : cases) {
    WriteAll(Data("grp-tree.dat"), c.reg);
    // In each case the result is one above the highest code: 5 gives 6, 4 gives 5, and an empty
    // register gives 1. The second call returns the same code, so the first call registered the
    // name.
    EXPECT_EQ(GetGroupCode("new.group"), c.want) << c.reg;
    EXPECT_EQ(GetGroupCode("new.group"), c.want);
  }
  // The last register, which was empty, now holds the header line followed by the new name with
  // code 1.
  EXPECT_EQ(ReadAll(Data("grp-tree.dat")), "# NEVER REMOVE LINES FROM THIS FILE !\r\n1,new.group\r\n");
  // Bad arguments give distinct negative codes: no name, an empty name, and a name with a tab.
  EXPECT_EQ(GetGroupCode(nullptr), -2);
  EXPECT_EQ(GetGroupCode(""), -3);
  EXPECT_EQ(GetGroupCode("a\tb"), -4);
}

TEST_F(GroupsTest, BadNamesRefusedFromEveryEntryPoint) {
  // Names that cannot be directories, refused by both; names the load would
  // ignore, refused when added.
  const char* unsafe[] = {"../etc", "a/b", "a\\b", ".hidden", "a..b", "a.b.", "x\x7f.y", "a\nb", ""};
  // These either lack a dot or start with '#', ';' or a blank.
  const char* ignored[] = {"ab", "#x.y", ";x.y", " x.y"};
  std::string longname(201, 'a');
  for (const char* n : unsafe) {
    EXPECT_NE(AddNewGroup(n, 0, 0, 0), 0) << n;
    EXPECT_LE(GetGroupCode(n), 0) << n;
  }
  for (const char* n : ignored) EXPECT_EQ(AddNewGroup(n, 0, 0, 0), -2) << n;
  EXPECT_LE(GetGroupCode(longname.c_str()), 0);
  EXPECT_EQ(AddNewGroup(longname.c_str(), 0, 0, 0), -2);
  EXPECT_EQ(group_anz, 0);
  // A list and a directory name pointing outside are not loaded.
  WriteAll(Data("grp-list.dat"), "../outside\r\nalt.ok\r\n");
  // Only alt.ok has a directory whose !data.txt holds its name; ../outside is skipped without
  // creating anything.
  fs::create_directories(Server("alt.ok"));
  WriteAll(Server("alt.ok/!data.txt"), "[data]\r\nname=alt.ok\r\n");
  EXPECT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(group_anz, 1);
  EXPECT_EQ(grp[1].grp_name, "alt.ok");
  // Nothing was created beside the start folder's own folders.
  for (const auto& e : fs::directory_iterator(fs::path(dir_).parent_path())) EXPECT_NE(e.path().filename(), "outside");
  // Both the parent of the start folder and the start folder itself are checked for a stray
  // outside.
  EXPECT_FALSE(fs::exists(dir_ + "/outside"));
  EXPECT_EQ(ValidateGroup("a/b"), -1);
  EXPECT_EQ(ValidateGroup("a b"), -1);
  EXPECT_EQ(ValidateGroup("local"), 0);
}

TEST_F(GroupsTest, AutoCreatedGroupTakesTheTemplatesSettingsAndOptions) {
  ASSERT_EQ(AddNewGroup(kAutoCreateTemplate, 1, 0, 0), 0);
  int t = GetGroupNumber(kAutoCreateTemplate);
  grp[t].grp_moderated = 1;
  GroupOptions options;
  options.g_xmax = 77;
  options.g_exdays = 5;
  options.g_mymail = "mod@example.invalid";
  GroupOptionsWrite(t, options);
  // GroupAutoCreate returns the new index and copies the template's moderated flag and options.
  int g = GroupAutoCreate("alt.made");
  ASSERT_GT(g, 0);
  EXPECT_EQ(grp[g].grp_moderated, 1);
  GroupOptions read;
  GroupOptionsRead(g, read);
  EXPECT_EQ(read.g_xmax, 77);
  EXPECT_EQ(read.g_exdays, 5);
  EXPECT_EQ(read.g_mymail, "mod@example.invalid");
  // A group added plainly has none.
  ASSERT_EQ(AddNewGroup("alt.plain", 1, 0, 0), 0);
  GroupOptionsRead(GetGroupNumber("alt.plain"), read);
  EXPECT_EQ(read.g_xmax, 0);
  EXPECT_EQ(read.g_mymail, "");
}

TEST_F(GroupsTest, LoadDropsDefectiveGroupsAndClampsDates) {
  WriteAll(Data("grp-list.dat"), "# comment\r\nalt.good\r\nalt.noname\r\nalt.other\r\nxx\r\n");
  WriteAll(Server("alt.good/!data.txt"), "[data]\r\nname=alt.good\r\nhdmin=5\r\nhdmax=9\r\nbytes=1.5e+03\r\n");
  // The creation date 50 and time -4 load clamped to 101 and 0, and code 77 gives way to the
  // register's 1.
  WriteAll(Server("alt.good/!options.ini"), "[settings]\r\ncode=77\r\n[creation]\r\ndate=50\r\ntime=-4\r\n");
  // alt.noname has no name key in its !data.txt, so it is dropped; alt.other names another group
  // in its data and is dropped too.
  WriteAll(Server("alt.noname/!data.txt"), "[data]\r\nartmin=2\r\n");
  WriteAll(Server("alt.other/!data.txt"), "[data]\r\nname=alt.else\r\n");
  EXPECT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(group_anz, 1);
  EXPECT_EQ(grp[1].grp_headmin, 5);
  EXPECT_EQ(grp[1].grp_headmax, 9);
  EXPECT_EQ(grp[1].grp_bytes, 1500.0);
  EXPECT_EQ(grp[1].grp_crdate, 101);
  EXPECT_EQ(grp[1].grp_crtime, 0);
  // The register is authoritative: the options file is repaired.
  EXPECT_EQ(grp[1].grp_code, 1);
  std::string v;
  ASSERT_TRUE(plat::IniRead(Server("alt.good/!options.ini"), "settings", "code", v));
  EXPECT_EQ(v, "1");
  EXPECT_NE(Events().find("Group Info or directory not found - group ignored! (alt.noname)"), std::string::npos);
  EXPECT_NE(Events().find("Wrong GroupName - group ignored! list:(alt.other) -> dir:(alt.else)"), std::string::npos);
  // The dropped directories come back only through their own data.
  WriteAll(Server("alt.noname/!data.txt"), "[data]\r\nname=alt.noname\r\n");
  // Only alt.noname now names itself, so it alone comes back, as entry 2.
  EXPECT_EQ(FindLostGroups(), 1);
  EXPECT_EQ(GetGroupNumber("alt.noname"), 2);
}

TEST_F(GroupsTest, LegacyListIsUpgraded) {
  WriteAll(Data("grp-tree.dat"), "1,alt.old\r\n");
  // A line with only two numbers still loads, while a line starting with a blank or holding no
  // blank at all is dropped.
  WriteAll(Server("grp-list.txt"),
           "alt.old 3 9 7 2 1 M2 V A U 4 20 17 B F - P I S #1\r\n"
           "alt.short 5 6\r\n"
           " bad line\r\n"
           "noblank\r\n");
  EXPECT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(group_anz, 2);
  // The numbers give min 3, max 9 and count 7, M2 gives download mode 2, and the register supplies
  // code 1.
  EXPECT_EQ(grp[1].grp_min, 3);
  EXPECT_EQ(grp[1].grp_max, 9);
  EXPECT_EQ(grp[1].grp_anz, 7);
  EXPECT_EQ(grp[1].grp_downmode, 2);
  EXPECT_EQ(grp[1].grp_visible + grp[1].grp_autoload + grp[1].grp_usenet, 3);
  EXPECT_EQ(grp[1].grp_headmin, 4);
  EXPECT_EQ(grp[1].grp_headanz, 17);
  EXPECT_EQ(grp[1].grp_base, 1);
  EXPECT_EQ(grp[1].grp_friends, 1);
  EXPECT_EQ(grp[1].grp_moderated, 0);
  EXPECT_EQ(grp[1].grp_modmail, 1);
  EXPECT_EQ(grp[1].grp_code, 1);
  EXPECT_EQ(grp[2].grp_name, "alt.short");
  EXPECT_EQ(grp[2].grp_max, 6);
  EXPECT_EQ(grp[2].grp_headmin, 2);
  EXPECT_EQ(grp[2].grp_code, 2);
  // The old list is renamed to grp-list.old, so the next start reads only the new files.
  EXPECT_TRUE(fs::exists(Server("grp-list.old")));
  EXPECT_FALSE(fs::exists(Server("grp-list.txt")));
  // The next start reads the new files.
  EXPECT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(group_anz, 2);
  EXPECT_EQ(grp[1].grp_headmax, 20);
  EXPECT_EQ(grp[1].grp_downmode, 2);
}

TEST_F(GroupsTest, ResetHighCountersTouchesOnlyTheExactKey) {
  std::string f = plat::PathIn(plat::Dir::Hosts, "High-news.example.ini");
  WriteAll(f, "[High]\r\nx.y=10\r\na.x.y=20\r\nx.yz=5\r\n[Low]\r\nx.y=1\r\n");
  // Only the key x.y is removed, from both sections, leaving a.x.y and x.yz; a second call finds
  // nothing and gives 0.
  EXPECT_EQ(ResetHighCounters("x.y"), 1);
  EXPECT_EQ(ReadAll(f), "[High]\r\na.x.y=20\r\nx.yz=5\r\n[Low]\r\n");
  EXPECT_EQ(ResetHighCounters("x.y"), 0);
}

TEST_F(GroupsTest, MergeOfShuffledListEndsSortedWithNewGroupsOnce) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; ++i) {
    char l[64];
    // Each line is a name, a number, 1, and a flag taken from 'ynmx' by i % 4.
    std::snprintf(l, sizeof l, "g%06d.test %d 1 %c", i, i, "ynmx"[i % 4]);
    lines.push_back(l);
  }
  lines.push_back("g000005.test 5 1 y");  // listed twice by the server
  std::mt19937 rng(7);
  std::shuffle(lines.begin(), lines.end(), rng);
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  std::string file = plat::PathIn(plat::Dir::Hosts, "GrpList-news.txt");
  WriteAll(file, text);
  // The existing list holds g000003.test with flag m, plus zz.old, which the server list doesn't
  // have.
  WriteAll(Data("grp-sum.dat"), "g000003.test m\r\nzz.old y\r\n");

  ASSERT_EQ(UpdateGroupList(file.c_str(), 0), 0);
  std::vector<std::string> sum = plat::SplitLines(ReadAll(Data("grp-sum.dat")));
  if (!sum.empty() && sum.back().empty()) sum.pop_back();
  // 100000 distinct names plus zz.old give 100001 lines, sorted and with no repeats, so the
  // duplicate was merged.
  ASSERT_EQ(sum.size(), 100001u);
  EXPECT_TRUE(std::is_sorted(sum.begin(), sum.end()));
  EXPECT_EQ(std::adjacent_find(sum.begin(), sum.end()), sum.end());
  EXPECT_EQ(sum[0], "g000000.test y");
  // g000003.test keeps its flag m from the old list instead of the server's x.
  EXPECT_EQ(sum[3], "g000003.test m");
  EXPECT_EQ(sum.back(), "zz.old y");
  std::vector<std::string> added = plat::SplitLines(ReadAll(plat::PathIn(plat::Dir::Temp, "grp-new.txt")));
  // Every name except g000003.test is new, so 99999 are reported.
  EXPECT_EQ(added.size(), 99999u);

  // Test only: the global list stays.
  std::string before = ReadAll(Data("grp-sum.dat"));
  WriteAll(file, "new.one 1 1 y\r\n");
  ASSERT_EQ(UpdateGroupList(file.c_str(), 1), 0);
  EXPECT_EQ(ReadAll(Data("grp-sum.dat")), before);
  EXPECT_EQ(ValidateGroup("g000003.test"), 0);
  EXPECT_EQ(ValidateGroup("not.listed"), -1);
  WriteAll(file, "");
  EXPECT_EQ(UpdateGroupList(file.c_str(), 0), -1);
}
