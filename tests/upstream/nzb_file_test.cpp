// NZB files read into jobs: a good NZB (order, gaps, meta, two files of one
// name), and a table of hostile ones (entity bombs, DTDs, too many or too
// large segments, bad message-ids, duplicate or wild numbers, names that
// climb out of the folder, broken XML, a file over the size limit).
#include "upstream/bodies/nzb_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/start_folder.h"

namespace {

const char* const kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char* const kOpen = "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";

std::string Segment(long number, const std::string& id, const std::string& bytes = "500") {
  return "<segment bytes=\"" + bytes + "\" number=\"" + std::to_string(number) + "\">" + id + "</segment>\n";
}

std::string File(const std::string& subject, const std::string& segments) {
  return "<file poster=\"p@example.invalid\" date=\"1765674000\" subject=\"" + subject +
         "\">\n<groups><group>alt.binaries.test</group></groups>\n<segments>\n" + segments + "</segments>\n</file>\n";
}

std::string Nzb(const std::string& files, const std::string& prolog = "") {
  return kHead + prolog + kOpen + files + "</nzb>\n";
}

std::string OneFile(const std::string& segments) { return Nzb(File("&quot;a.bin&quot; yEnc (1/1)", segments)); }

// GoodJob builds one NZB with a public DOCTYPE, a head with title and password meta, and two files
// whose subjects both quote a.bin. The first file's segments arrive out of order, and the second
// has gaps.
TEST(NzbFile, GoodJob) {
  const std::string text =
      Nzb("<head><meta type=\"title\">Holiday</meta><meta type=\"password\">s3cret</meta></head>\n" +
              File("&quot;a.bin&quot; yEnc (1/4)",
                   Segment(3, "c@x") + Segment(1, "a@x") + Segment(2, "b@x", "1000") + Segment(4, "d@x")) +
              File("Re: &quot;a.bin&quot; yEnc (1/5)", Segment(1, "e@x") + Segment(3, "g@x")),
          "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n");
  // The second argument is the name used in notes and refusals; the text itself is parsed from
  // memory.
  NzbRead r = ParseNzb(text, "job.nzb");
  ASSERT_TRUE(r.ok()) << r.refused;
  EXPECT_EQ(r.job.title, "Holiday");
  EXPECT_EQ(r.job.password, "s3cret");
  // The password may reach the job but must appear in no note, since notes are meant to be shown.
  for (const auto& n : r.notes) EXPECT_EQ(n.find("s3cret"), std::string::npos) << n;
  ASSERT_EQ(r.job.files.size(), 2u);
  const NzbFile& a = r.job.files[0];
  EXPECT_EQ(a.name, "a.bin");
  EXPECT_EQ(a.poster, "p@example.invalid");
  EXPECT_EQ(a.date, 1765674000);
  EXPECT_EQ(a.groups, std::vector<std::string>{"alt.binaries.test"});
  ASSERT_EQ(a.segments.size(), 4u);
  // The segments were given as 3, 1, 2, 4, so this checks that they come back sorted by number.
  for (long i = 0; i < 4; ++i) EXPECT_EQ(a.segments[i].number, i + 1);
  EXPECT_EQ(a.segments[0].msgid, "<a@x>");
  // Bytes sums the bytes attributes of the kept segments: 500 + 500 + 1000 + 500 = 2500.
  EXPECT_EQ(a.Bytes(), 2500);
  EXPECT_TRUE(a.Complete());
  const NzbFile& b = r.job.files[1];
  EXPECT_EQ(b.name, "a (2).bin");  // two files of one name get distinct names
  EXPECT_EQ(b.total, 5);           // the subject announces five
  EXPECT_FALSE(b.Complete());
  // With five announced and only 1 and 3 present, the gaps are the inclusive ranges 2..2 and 4..5.
  EXPECT_EQ(b.missing, (std::vector<std::pair<long, long>>{{2, 2}, {4, 5}}));
  // Segments counts over every file of the job: four in the first and two in the second give six.
  EXPECT_EQ(r.job.Segments(), 6);
}

// The test server's NZBs: a message-id without "@" is still one NNTP takes.
TEST(NzbFile, MessageIds) {
  // An accepted id comes back wrapped in angle brackets, even without an "@".
  EXPECT_EQ(NzbMessageId("file1.bin?1=0:500"), "<file1.bin?1=0:500>");
  // Whitespace around the id, newlines included, is trimmed before the check.
  EXPECT_EQ(NzbMessageId(" \n a@b \n"), "<a@b>");
  EXPECT_EQ(NzbMessageId("<a@b>"), "<a@b>");
  // Each of these gives "": an empty id, whitespace or CR LF inside, unbalanced or stray brackets,
  // bytes outside ASCII, and brackets around nothing.
  for (const char* bad : {"", "a b", "a\tb", "a\r\nQUIT", "<a", "a>b", "a<b", "caf\xc3\xa9@x", "<>"})
    EXPECT_EQ(NzbMessageId(bad), "") << bad;
  // 248 characters plus the two brackets make 250, the longest id kept. 249 would make 251, so
  // that id is refused.
  EXPECT_EQ(NzbMessageId(std::string(248, 'x')).size(), 250u);
  EXPECT_EQ(NzbMessageId(std::string(249, 'x')), "");
}

TEST(NzbFile, HostileTable) {
  std::string many;
  // Every one of these kNzbMaxSegments + 1 segments is numbered 1. The expected refusal below
  // shows that the count limit refuses the NZB rather than the duplicates being dropped one by
  // one.
  for (long i = 1; i <= kNzbMaxSegments + 1; ++i) many += "<segment bytes=\"1\" number=\"1\">i@x</segment>";
  // Four nested entities, each repeating the one before ten times. The case expects the same "DTD"
  // refusal given for any internal subset, even an empty one.
  const std::string laughs =
      "<!DOCTYPE nzb [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n";
  // Each case pairs a label for failure output with the NZB text and a fragment that the refusal
  // must contain.
  struct {
    const char* what;
    std::string text;
    const char* refusal;  // part of the message
  } const cases[] = {
      {"billion laughs", Nzb(File("&quot;a.bin&quot; &d;", Segment(1, "a@x")), laughs), "DTD"},
      {"external entity",
       Nzb(File("&quot;a.bin&quot; &e;", Segment(1, "a@x")), "<!DOCTYPE nzb [<!ENTITY e SYSTEM \"/etc/passwd\">]>\n"),
       "DTD"},
      {"empty internal subset", Nzb(File("&quot;a.bin&quot;", Segment(1, "a@x")), "<!DOCTYPE nzb []>\n"), "DTD"},
      {"entity of an outside DTD",
       Nzb(File("&quot;a.bin&quot;", Segment(1, "a&e;@x")), "<!DOCTYPE nzb SYSTEM \"http://example.invalid/x.dtd\">\n"),
       "undefined entity"},
      {"undeclared entity", Nzb(File("&quot;a.bin&quot; &e;", Segment(1, "a@x"))), "not well-formed"},
      {"200,001 segments", Nzb(File("&quot;a.bin&quot;", many)), "more than 200000 segments"},
      {"segment over 64 MB", OneFile(Segment(1, "a@x", std::to_string(kNzbMaxSegmentBytes + 1))), "bytes="},
      {"negative bytes", OneFile(Segment(1, "a@x", "-5")), "bytes="},
      {"non-UTF-8 bytes", OneFile(Segment(1, "caf\xe9@x")), "not well-formed"},
      {"truncated", OneFile(Segment(1, "a@x")).substr(0, 150), "not well-formed"},
      {"not XML", "just text", "not well-formed"},
      {"no usable segment", OneFile(Segment(1, "a b")), "no file with a usable segment"},
      {"no file", Nzb(""), "no file"},
  };
  // Every refused NZB must leave no files in the job, and its message must start with "NZB <name>
  // refused: ".
  for (const auto& c : cases) {
    NzbRead r = ParseNzb(c.text, "bad.nzb");
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.refused.rfind("NZB bad.nzb refused: ", 0), 0u) << c.what << ": " << r.refused;
    EXPECT_NE(r.refused.find(c.refusal), std::string::npos) << c.what << ": " << r.refused;
    EXPECT_TRUE(r.job.files.empty()) << c.what;
  }
  // At the limits the NZB is read.
  std::string limit;
  // 1000 one-byte segments plus one of exactly kNzbMaxSegmentBytes are accepted, so both limits
  // are inclusive.
  for (long i = 1; i <= 1000; ++i) limit += Segment(i, "s" + std::to_string(i) + "@x", "1");
  limit += Segment(1001, "big@x", std::to_string(kNzbMaxSegmentBytes));
  EXPECT_TRUE(ParseNzb(OneFile(limit), "ok.nzb").ok());
}

// Segments that are dropped leave the rest of the file, marked incomplete.
TEST(NzbFile, BadSegmentsDropped) {
  // Of numbers 1 to 6, segment 2 (a space), 3 (CR LF) and 4 (300 characters, past 250) have bad
  // ids, and the second 5 repeats a number. Numbers 0, kNzbMaxSegments + 1 and "x" are out of
  // range or no number. Segment 6's id is written as escaped brackets, which parse to an id that
  // is already bracketed.
  const std::string segs = Segment(1, "a@x") + Segment(2, "a b") + Segment(3, "x\r\nQUIT") +
                           Segment(4, std::string(300, 'x')) + Segment(5, "e@x") + Segment(5, "dup@x") +
                           Segment(0, "zero@x") + Segment(kNzbMaxSegments + 1, "far@x") +
                           "<segment bytes=\"1\" number=\"x\">word@x</segment>" + Segment(6, "&lt;f@x&gt;");
  NzbRead r = ParseNzb(OneFile(segs), "some.nzb");
  ASSERT_TRUE(r.ok()) << r.refused;
  const NzbFile& f = r.job.files.at(0);
  // Only 1, 5 and 6 survive.
  ASSERT_EQ(f.segments.size(), 3u);
  EXPECT_EQ(f.segments[1].msgid, "<e@x>");  // the first of the two fives
  EXPECT_EQ(f.segments[2].msgid, "<f@x>");
  // The gap is 2..4 only: the dropped segments numbered 0, past the limit, or "x" add no missing
  // range.
  EXPECT_EQ(f.missing, (std::vector<std::pair<long, long>>{{2, 4}}));
  std::string all;
  for (const auto& n : r.notes) {
    EXPECT_EQ(n.rfind("some.nzb: ", 0), 0u) << n;
    // Each note starts with the NZB's name and holds no CR or LF, so a hostile id cannot split a
    // log line.
    EXPECT_EQ(n.find_first_of("\r\n"), std::string::npos) << n;
    all += n + "\n";
  }
  // Seven notes: three bad ids, the duplicate, and one each for 0, the far number and "x".
  EXPECT_EQ(r.notes.size(), 7u) << all;
  EXPECT_NE(all.find("segment 5 named twice; the first one is kept"), std::string::npos) << all;
  EXPECT_NE(all.find("segment 2 dropped: \"a b\" is not a message-id"), std::string::npos) << all;
  EXPECT_NE(all.find("numbered outside 1..200000"), std::string::npos) << all;
}

TEST(NzbFile, NamesCleanedAndDistinct) {
  const std::string long_name(4096, 'n');
  struct {
    std::string subject;
    std::string name;
  } const cases[] = {
      {"&quot;../x&quot; yEnc (1/1)", "x"},
      {"&quot;/etc/passwd&quot; yEnc (1/1)", "passwd"},
      {"&quot;.&quot; yEnc (1/1)", "noname"},
      {"&quot;..&quot; yEnc (1/1)", "noname (2)"},
      {"&quot;" + long_name + ".bin&quot;", std::string(255, 'n')},  // a Linux name's limit
      {"&quot;" + long_name + ".bin&quot;", std::string(251, 'n') + " (2)"},
      {"no quotes here (1/2)", "noname (3)"},
      {"&quot;tab&#9;and:colon.bin&quot;", "tab_and_colon.bin"},
  };
  // All cases go into one NZB, in order, because the counters that make names distinct ("noname",
  // then "noname (2)") run across the whole job.
  std::string files;
  for (const auto& c : cases) files += File(c.subject, Segment(1, "a@x"));
  NzbRead r = ParseNzb(Nzb(files), "names.nzb");
  ASSERT_TRUE(r.ok()) << r.refused;
  ASSERT_EQ(r.job.files.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r.job.files[i].name, cases[i].name) << i;
  // Latin-1 text declared as such arrives as UTF-8.
  NzbRead l = ParseNzb(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>") + kOpen +
                           File("&quot;caf\xe9.bin&quot;", Segment(1, "a@x")) + "</nzb>",
                       "latin.nzb");
  ASSERT_TRUE(l.ok()) << l.refused;
  EXPECT_EQ(l.job.files.at(0).name, "caf\xc3\xa9.bin");
}

TEST(NzbFile, FileLimits) {
  testsupport::TempFolder dir;
  // Without a display name, the refusal names the full path.
  EXPECT_EQ(ReadNzbFile(dir / "none.nzb").refused, "NZB " + (dir / "none.nzb") + " refused: it cannot be read");
  // A sparse file one byte over the limit is refused before it is parsed.
  const std::string big = dir / "big.nzb";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file one byte past kNzbMaxFileBytes without writing 64 MB. The
  // refusal must come from the size check alone.
  ASSERT_EQ(::ftruncate(fd, kNzbMaxFileBytes + 1), 0);
  ::close(fd);
  EXPECT_EQ(ReadNzbFile(big, "big.nzb").refused, "NZB big.nzb refused: it is larger than 67108864 bytes");
  const std::string good = dir / "good.nzb";
  testsupport::WriteAll(good, OneFile(Segment(1, "a@x")));
  NzbRead r = ReadNzbFile(good, "good.nzb");
  ASSERT_TRUE(r.ok()) << r.refused;
  EXPECT_EQ(r.job.files.at(0).segments.at(0).msgid, "<a@x>");
}

}  // namespace
