// Attachment names, subject parsers and the storing of decoded files: the
// cases the black-box tests cannot reach one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/settings.h"
#include "decode/autodecode.h"
#include "decode/codec_kernels.h"
#include "decode/decode_state.h"
#include "decode/file_names.h"
#include "platform/paths.h"
#include "tests/support/start_folder.h"

namespace {

// Copies the name into a 300-byte buffer, cleans it in place and returns the result. snprintf cuts
// input beyond 299 characters.
std::string Clean(const std::string& in) {
  char buf[300];
  std::snprintf(buf, sizeof buf, "%s", in.c_str());
  CleanFilename(buf);
  return buf;
}

// Folders with either slash are cut off, so "../" and "/etc/" leave only the last name. "<", ">"
// and tab become "_", leading spaces and a colon go, and so does a trailing ";_". A Latin-1 byte
// is recoded to UTF-8, while a valid UTF-8 pair is left alone. ".." passes through unchanged.
TEST(CleanFilename, Table) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"C:\\tmp\\a<b>.jpg", "a_b_.jpg"},
      {"../x.jpg", "x.jpg"},
      {"/etc/passwd", "passwd"},
      {"a/../../b", "b"},
      {"  :name.gif;_", "name.gif"},
      {"tab\there.png", "tab_here.png"},
      {"plain.jpg", "plain.jpg"},
      {"caf\xe9.jpg", "caf\xc3\xa9.jpg"},      // Latin-1 becomes UTF-8
      {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},  // UTF-8 stays
      {"..", ".."},                            // refused by the caller
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
  EXPECT_TRUE(FilenameRefused(""));
  EXPECT_TRUE(FilenameRefused("."));
  EXPECT_TRUE(FilenameRefused(".."));
  EXPECT_FALSE(FilenameRefused("..a"));
  std::string longname(400, 'x');
  // The 400 characters arrive as 299 after the snprintf, and the cleaned name is cut to 259.
  EXPECT_EQ(Clean(longname).size(), 259u);
}

TEST(Subject, ExtractSection) {
  // ExtractSection is given the bracket pair to look for, so the same subject yields (3/12) with
  // round brackets and [1/4] with square ones. pos is the index of the opening bracket, 5 in "pics
  // (3/12)".
  PartMarker m = ExtractSection("pics (3/12) [1/4]", '(', ')');
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.section, 3);
  EXPECT_EQ(m.total, 12);
  EXPECT_EQ(m.pos, 5);
  m = ExtractSection("pics (3/12) [1/4]", '[', ']');
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.section, 1);
  EXPECT_EQ(m.total, 4);
  // Result 1 means no usable marker, as for a total of 10001; result 2 is the ALL form.
  EXPECT_EQ(ExtractSection("only (1/10001)", '(', ')').result, 1);
  EXPECT_EQ(ExtractSection("(ALL/5)", '(', ')').result, 2);
  // Cut-off and overlong markers are no markers (and no fault).
  for (const char* text : {"ends in (", "(", "a (1", "x (1/99999999999999999999)"})
    EXPECT_EQ(ExtractSection(text, '(', ')').result, 1) << text;
  // An overlong section number is held at 1000000 instead of overflowing.
  EXPECT_EQ(ExtractSection("big (99999999999999999999/2)", '(', ')').section, 1000000);
}

TEST(Subject, FileNames) {
  testsupport::StartFolder start;
  // The file types are loaded first; the names found below are built on them.
  ReadFileTypes();
  // With false, a name in plain prose is not taken. With true, "holiday.jpg" is found at offset
  // 12, the index of its first letter after "Re: look at ".
  EXPECT_FALSE(ExtractFilename("Re: look at holiday.jpg now", false));
  auto name = ExtractFilename("Re: look at holiday.jpg now", true);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "holiday.jpg");
  EXPECT_EQ(name->offset, 12u);
  // Inside quotes, ExtractFilename gives only the last word, lower-cased. CheckForFilenames takes
  // the whole quoted name: offset 5 is just after the opening quote, and length 10 covers My
  // Pic.JPG.
  name = ExtractFilename("new \"My Pic.JPG\" (1/1)", false);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "pic.jpg");
  name = CheckForFilenames("new \"My Pic.JPG\" (1/1)");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "my pic.jpg");
  EXPECT_EQ(name->offset, 5u);
  EXPECT_EQ(name->length, 10u);
  EXPECT_FALSE(CheckForFilenames("no name here"));
}

// Each test gets a start folder with the data folder, and decoded files go to "out" under it.
// StrayLaterYencPartGivesNoFile checks that this folder stays absent when nothing is stored.
class Store : public ::testing::Test {
 protected:
  testsupport::StartFolder start{std::initializer_list<plat::Dir>{plat::Dir::Data}};
  std::string dir = start / "out";
  DecodeReport report;

  int Decode(const std::string& article) {
    const std::string in = start / "article.txt";
    testsupport::WriteAll(in, article);
    DecodeInput input;
    input.ad_desdir = dir;
    // The report is reset so each decode is judged on its own; the second argument of
    // AutoDecodeFile is left null.
    report = {};
    return AutoDecodeFile(in.c_str(), nullptr, input, report);
  }
};

// A minimal UU article: a header, a blank line, the begin line, one data line, the "`" line of
// zero length, and end.
std::string Uu(const std::string& name, const std::string& line) {
  return "Subject: x\r\n\r\nbegin 644 " + name + "\r\n" + line + "\r\n`\r\nend\r\n";
}

TEST_F(Store, NamesDuplicatesAndNumbers) {
  const std::string abc = "#86)C\r\n";  // "abc"
  // rb_picdup is a global count; it starts from 0 here so the check below sees only this test's
  // duplicate.
  rb_picdup = 0;
  ASSERT_EQ(Decode(Uu("photo", "#86)C")), 0);
  // The bare name "photo" is stored with ".jpeg" added.
  EXPECT_TRUE(std::filesystem::exists(dir + "/photo.jpeg"));
  ASSERT_EQ(Decode(Uu("photo", "#86)C")), 0);
  // The same content again is counted as a duplicate picture, and no second file is made. A
  // changed last character gives new content, which is stored under the next number, _001.
  EXPECT_EQ(rb_picdup, 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/photo_001.jpeg"));
  ASSERT_EQ(Decode(Uu("photo", "#86)D")), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/photo_001.jpeg"));
  struct stat st;
  ASSERT_EQ(stat((dir + "/photo_001.jpeg").c_str(), &st), 0);
  // The stored file carries no execute bits.
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(Store, ALinkInTheWayIsNeverFollowed) {
  std::filesystem::create_directories(dir);
  // x.jpg is a dangling link to a path in the start folder. The decoder does not write through it
  // and stores under x_001.jpg instead.
  std::filesystem::create_symlink(start / "elsewhere", dir + "/x.jpg");
  ASSERT_EQ(Decode(Uu("x.jpg", "#86)C")), 0);
  EXPECT_FALSE(std::filesystem::exists(start / "elsewhere"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/x_001.jpg"));
}

TEST_F(Store, CleanCopyCarriesTheTag) {
  // With a CleanCopy given, the stored name carries a tag with the data's CRC. The copied article
  // keeps the begin line marked "#!b", gets an "#!a" line naming the stored file, marks the end
  // "#!e", and goes on with the text after it.
  CleanCopy clean(65000);
  const std::string in = start / "article.txt";
  testsupport::WriteAll(in, Uu("x.jpg", "#86)C") + "after\r\n");
  DecodeInput input;
  input.ad_desdir = dir;
  input.clean = &clean;
  ASSERT_EQ(AutoDecodeFile(in.c_str(), nullptr, input, report), 0);
  // CRC-32 of "abc" is 352441c2.
  EXPECT_TRUE(std::filesystem::exists(dir + "/x__$F3$R352441c2$.jpg"));
  const std::string& copy = clean.text;
  EXPECT_NE(copy.find("#!b begin 644 x.jpg\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("#!a Attachment stored as: x__$F3$R352441c2$.jpg \r\n#!e end\r\nafter\r\n"), std::string::npos)
      << copy;
}

TEST_F(Store, ProseBeginLineIsPassedOver) {
  // "begin 1st of all" is not taken as a UU start, and the real begin line after it is decoded.
  ASSERT_EQ(Decode("Subject: x\r\n\r\nbegin 1st of all\r\nbegin 644 y.gif\r\n#86)C\r\n`\r\nend\r\n"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/y.gif"));
}

TEST_F(Store, StrayLaterYencPartGivesNoFile) {
  // A part=2 header without part 1 stores nothing, so the output folder is never made.
  ASSERT_EQ(Decode("=ybegin part=2 line=128 size=10 name=z.bin\r\n=ypart begin=6 end=10\r\nabc\r\n=yend size=3\r\n"),
            0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace

namespace {

// Long yEnc posts go through the run path of the decoder: every byte value,
// lines of 128 and 129 characters (an escape at the end), and a short line
// in the middle that sends the decoder back to its line-by-line checks.
TEST_F(Store, LongYencPostsDecodeByteForByte) {
  // A fixed seed gives the same 300000 bytes on each run, so a failure can be repeated.
  std::mt19937 rnd(11);
  std::string data(300000, 0);
  for (char& c : data) c = static_cast<char>(rnd());
  // YencEncodeBound sizes the buffer for data.size() bytes; col carries the output column and
  // starts at 0.
  std::vector<uint8_t> enc(YencEncodeBound(data.size()));
  int col = 0;
  size_t n = YencEncode(enc.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), &col, true);
  std::string body(reinterpret_cast<const char*>(enc.data()), n);
  char crc[16];
  // The trailer carries the CRC-32 of the data as eight lowercase hex digits.
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(Crc32(data.data(), data.size())));
  const std::string head = "=ybegin line=128 size=" + std::to_string(data.size()) + " name=long.bin\r\n";
  const std::string tail = "=yend size=" + std::to_string(data.size()) + " crc32=" + crc + " \r\n";
  ASSERT_EQ(Decode("Subject: a\r\n\r\n" + head + body + tail), 0);
  EXPECT_EQ(testsupport::ReadAll(dir + "/long.bin"), data);

  // The same with one line cut short in the middle: the bytes of the cut
  // part are missing and the name carries the size markers.
  size_t mid = body.find("\r\n", body.size() / 2) + 2;
  size_t next = body.find("\r\n", mid);
  std::string cut = body.substr(0, mid) + body.substr(mid, 10) + body.substr(next);
  ASSERT_EQ(Decode("Subject: a\r\n\r\n" + head + cut + tail), 0);
  bool marked = false;
  // Files from the first decode are still in the folder, so the check looks for any name beginning
  // with "long(size=".
  for (auto& e : std::filesystem::directory_iterator(dir))
    marked |= e.path().filename().string().rfind("long(size=", 0) == 0;
  EXPECT_TRUE(marked);
}

}  // namespace
