// Cross-checks with independent implementations on the same data: sharutils
// uuencode (UU and base64), uudeview (yEnc single and multipart), Debian's
// python3 with sabyenc3 (yEnc decode and encode), binascii and zlib. A tool
// that is not installed skips its check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decode/codec_kernels.h"
#include "decode/decode_state.h"
#include "decode/quad.h"
#include "decode/yenc.h"
#include "tests/support/start_folder.h"

namespace {

// One temporary folder for the run, removed at exit.
std::string Dir() {
  // The static folder is made on the first call and shared by all the checks below.
  static testsupport::TempFolder d("orvalt_xcheck_");
  return d.path;
}

// Binary streams keep every byte as is, CR and NUL included.
void Put(const std::string& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }
std::string Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// A tool counts as present when this process may run the path.
bool Have(const char* exe) { return access(exe, X_OK) == 0; }
// Runs a fixed command line (only paths of our temporary folder are pasted in).
std::string Shell(const std::string& cmd) {
  std::string out;
  // popen runs the line through the shell, and only its standard output is read, so commands add
  // 2>&1 where errors go too. pclose waits for the command to end; if popen fails the result is
  // empty.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::vector<std::string> Samples() {
  // Sizes sit around 45 bytes, the UU line, around 128, the yEnc line, and around 4096, from empty
  // up to 100000. A 3000-byte sample is drawn only from the crit list. Seed 9 makes the data the
  // same on each run.
  std::mt19937 rng(9);
  std::vector<std::string> v;
  for (size_t n : {0, 1, 2, 3, 44, 45, 46, 127, 128, 129, 255, 4096, 4097, 100000}) {
    std::string s(n, 0);
    for (auto& c : s) c = static_cast<char>(rng());
    v.push_back(s);
  }
  const char crit[] = {0, '\n', '\r', '=', '.', '\t', ' ', char(214), char(224), char(227), char(19), char(4)};
  std::string c(3000, 0);
  for (auto& ch : c) ch = crit[rng() % sizeof crit];
  v.push_back(c);
  return v;
}

// Decodes the UU or base64 body of a uuencode output the way the attachment
// decoder drives the line decoders.
std::string DecodeUuencodeOutput(const std::string& text, bool base64) {
  // One QuadState spans all lines. For base64, MimeFlush writes what it still holds after the last
  // line.
  QuadState q;
  std::string out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // begin line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // uuencode -m ends base64 with a "====" line and plain UU with "end". A line starting with "`"
    // is the zero-length UU line and holds no data.
    if (base64 ? line == "====" : line.rfind("end", 0) == 0) break;
    if (!base64 && !line.empty() && line[0] == '`') continue;
    // The output buffer has the line size plus 70 bytes of room.
    std::vector<uint8_t> buf(line.size() + 70);
    bool done = false;
    const int n = base64 ? MimeDecodeLine(line.data(), static_cast<int>(line.size()), buf.data(), q, &done)
                         : UuDecodeLine(line.data(), static_cast<int>(line.size()), buf.data(), q);
    // A negative result fails the check and adds nothing to the output.
    EXPECT_GE(n, 0);
    out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n > 0 ? n : 0));
  }
  uint8_t tail[4];
  if (base64) out.append(reinterpret_cast<char*>(tail), static_cast<size_t>(MimeFlush(tail, q)));
  // After the flush, q.ichar must be 0 again.
  EXPECT_EQ(q.ichar, 0);
  return out;
}

TEST(CrossCheck, SharutilsUuencode) {
  if (!Have("/usr/bin/uuencode")) GTEST_SKIP() << "sharutils not installed";
  const std::string f = Dir() + "/u.bin";
  for (const auto& s : Samples()) {
    Put(f, s);
    // Without -m uuencode writes UU, with -m base64; the size in the message tells which sample
    // failed.
    EXPECT_EQ(DecodeUuencodeOutput(Shell("/usr/bin/uuencode " + f + " u.bin"), false), s) << s.size();
    EXPECT_EQ(DecodeUuencodeOutput(Shell("/usr/bin/uuencode -m " + f + " u.bin"), true), s) << s.size();
  }
}

// Runs the program's yEncode from a file into a tmpfile and returns the text; part, parts and
// filesize of 0 give a single-part block.
std::string EncodeFile(const std::string& data, int part, int parts, long filesize, const char* name) {
  const std::string src = Dir() + "/e.src";
  Put(src, data);
  FILE* in = fopen(src.c_str(), "rb");
  FILE* out = tmpfile();
  EXPECT_EQ(yEncode(out, name, in, static_cast<long>(data.size()), part, parts, filesize), 0);
  fclose(in);
  std::string s;
  rewind(out);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
  fclose(out);
  return s;
}

TEST(CrossCheck, UudeviewDecodesOurYenc) {
  if (!Have("/usr/bin/uudeview")) GTEST_SKIP() << "uudeview not installed";
  int k = 0;
  for (const auto& s : Samples()) {
    if (s.empty()) continue;  // uudeview ignores empty files
    const std::string name = "y" + std::to_string(k++) + ".bin";
    const std::string out = Dir() + "/out";
    Shell("mkdir -p " + out);
    // single part
    Put(Dir() + "/single.txt", "Subject: " + name + "\r\n\r\n" + EncodeFile(s, 0, 0, 0, name.c_str()));
    // -p names the output folder; the article carries the file name in its subject.
    Shell("/usr/bin/uudeview -i -o -q -p " + out + " " + Dir() + "/single.txt 2>&1");
    EXPECT_EQ(Get(out + "/" + name), s) << "single " << s.size();
    unlink((out + "/" + name).c_str());
    // two parts in two articles
    const size_t half = s.size() / 2 + 1;
    const std::string mname = "m" + name;
    Put(Dir() + "/p1.txt", "Subject: " + mname + " (1/2)\r\n\r\n" +
                               EncodeFile(s.substr(0, half), 1, 2, static_cast<long>(s.size()), mname.c_str()));
    Put(Dir() + "/p2.txt", "Subject: " + mname + " (2/2)\r\n\r\n" +
                               EncodeFile(s.substr(half), 2, 2, static_cast<long>(s.size()), mname.c_str()));
    if (half < s.size()) {
      Shell("/usr/bin/uudeview -i -o -q -p " + out + " " + Dir() + "/p1.txt " + Dir() + "/p2.txt 2>&1");
      EXPECT_EQ(Get(out + "/" + mname), s) << "multipart " << s.size();
      unlink((out + "/" + mname).c_str());
    }
  }
}

// The script reads src, writes dst and prints one line per mode. It prints the name and verdict of
// sabyenc3's decode, the CRC of sabyenc3's encode, or zlib's CRC; binascii's base64 goes only to
// dst.
const char* kPy = R"PY(
import sys, sabyenc3, zlib, binascii
mode, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(src, 'rb').read()
if mode == 'decode':   # our encoded article -> sabyenc3
    out, name, ok = sabyenc3.decode_usenet_chunks([data])
    open(dst, 'wb').write(out)
    print(name, ok)
elif mode == 'encode':  # sabyenc3's encoding, for our decoder
    enc, crc = sabyenc3.encode(data)
    open(dst, 'wb').write(enc)
    print('%08x' % crc)
elif mode == 'crc':
    print('%08x' % zlib.crc32(data))
elif mode == 'b64':
    open(dst, 'wb').write(binascii.b2a_base64(data))
)PY";

bool HavePySabyenc() {
  // Also checks that the module imports, which prints "1"; stderr is dropped.
  return Have("/usr/bin/python3") && Shell("/usr/bin/python3 -c 'import sabyenc3; print(1)' 2>/dev/null") == "1\n";
}

TEST(CrossCheck, Sabyenc3AndZlib) {
  if (!HavePySabyenc()) GTEST_SKIP() << "python3-sabyenc not installed";
  const std::string py = Dir() + "/x.py", src = Dir() + "/x.src", dst = Dir() + "/x.dst";
  Put(py, kPy);
  for (const auto& s : Samples()) {
    // Our encoding, with dot-stuffing and the article end, decoded by sabyenc3.
    std::string art = EncodeFile(s, 0, 0, 0, "x.bin"), stuffed;
    bool bol = true;
    for (char c : art) {
      // A line starting with "." gets a second dot, as in an NNTP article, and ".\r\n" ends the
      // article.
      if (bol && c == '.') stuffed += '.';
      stuffed += c;
      bol = c == '\n';
    }
    Put(src, stuffed + ".\r\n");
    if (!s.empty()) {  // sabyenc3 wants at least one data line
      // print(name, ok) gives "x.bin True" when sabyenc3 accepts the block.
      EXPECT_EQ(Shell("/usr/bin/python3 " + py + " decode " + src + " " + dst), "x.bin True\n");
      EXPECT_EQ(Get(dst), s) << s.size();
    }
    // sabyenc3's encoding decoded by our kernel, and its CRC.
    Put(src, s);
    const std::string crc = Shell("/usr/bin/python3 " + py + " encode " + src + " " + dst);
    const std::string enc = Get(dst);
    std::vector<uint8_t> out(enc.size() + 1);
    bool bad = false;
    // sabyenc3.encode gives a bare body with no header lines, so the kernel decodes it directly.
    // Each output byte takes at least one input byte, so enc.size() + 1 is enough room.
    const size_t n = YencDecode(out.data(), reinterpret_cast<const uint8_t*>(enc.data()), enc.size(), &bad);
    EXPECT_FALSE(bad);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), s) << s.size();
    char mine[16];
    // The newline matches the one print adds; the crc mode never uses its "-" dst argument.
    snprintf(mine, sizeof mine, "%08x\n", Crc32(s.data(), s.size()));
    EXPECT_EQ(crc, mine);
    EXPECT_EQ(Shell("/usr/bin/python3 " + py + " crc " + src + " -"), mine);
    // binascii's base64 (one long line) through our line decoder.
    Shell("/usr/bin/python3 " + py + " b64 " + src + " " + dst);
    // binascii writes one long line ending in "\n". Wrapping it in a begin line and "====" lets
    // the helper drive the base64 line decoder.
    EXPECT_EQ(DecodeUuencodeOutput("begin\n" + Get(dst) + "====\n", true), s);
  }
}

}  // namespace
