// Article base throughput: stores articles of realistic sizes (2 KB text,
// and every 100th a 500 KB yEnc body) into a group kept in article files and
// into a group kept in the data base, then reads them back by message-id in
// random order. Headers are filed first, as in a fetch run. A store is what
// an arriving body costs: writing its temporary file and storing it
// (XmanAddArticle). The reference is a plain
// write of the same bytes (one file per article for the group files, one
// growing file for the data base) and a plain read of them.
//
// Arguments: --articles=N (default 100000), --dir=PATH (default: a new
// folder in /tmp, removed at the end). Ends with "ratio NAME VALUE" lines:
// store_vs_write_files, store_vs_write_base, read_vs_read_files,
// read_vs_read_base (goals: store >= 0.8, read >= 0.9).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/tracked.h"
#include "platform/paths.h"
#include "store/articles.h"
#include "store/base_data.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Article {
  std::string id, text;
};

std::vector<Article> MakeArticles(long n, const std::string& group, std::mt19937_64& rng) {
  std::vector<Article> out;
  out.reserve(size_t(n));
  std::string yenc_line(128, 'x');
  for (long i = 0; i < n; ++i) {
    Article a;
    a.id = "<part" + std::to_string(i) + "of" + std::to_string(rng() % 100000) + "." + group + "@bench.example>";
    bool big = i % 100 == 99;
    std::string body;
    if (big) {
      body = "=ybegin part=1 line=128 size=500000 name=file.bin\r\n";
      while (body.size() < 500000) body += yenc_line + "\r\n";
      body += "=yend size=500000 part=1\r\n";
    } else {
      while (body.size() < 1700) body += "Some text of a discussion, a line of about sixty characters.\r\n";
    }
    a.text = "From: Poster <poster@bench.example>\r\nNewsgroups: " + group + "\r\nSubject: [" + std::to_string(i) +
             "/100000] - \"file.bin\" yEnc (1/1)\r\nMessage-ID: " + a.id +
             "\r\nDate: 05 Mar 2026 09:04:03 +0100\r\nLines: 30\r\n\r\n" + body;
    out.push_back(std::move(a));
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size())) std::perror(path.c_str());
  ::close(fd);
}

struct Result {
  double store = 0, write = 0, read = 0, plain_read = 0, bytes = 0;
  long n = 0;
};

Result Run(const std::string& dir, const std::string& group, bool base, long n) {
  std::mt19937_64 rng(base ? 2 : 1);
  auto arts = MakeArticles(n, group, rng);
  Result r;
  r.n = n;
  for (auto& a : arts) r.bytes += double(a.text.size());

  // Plain write: one file per article, or one growing file.
  std::string plain = dir + "/plain-" + group;
  std::filesystem::create_directories(plain);
  auto t = Clock::now();
  if (base) {
    int fd = ::open((plain + "/all.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (auto& a : arts)
      if (::write(fd, a.text.data(), a.text.size()) < 0) std::perror("write");
    ::close(fd);
  } else {
    for (size_t i = 0; i < arts.size(); ++i) WriteFile(plain + "/" + std::to_string(i), arts[i].text);
  }
  r.write = Seconds(t);

  // The headers arrive first, as in a fetch run: overview lines are filed
  // before the bodies (not timed).
  std::string batch = "Server: bench.example\r\nNewsgroup: " + group + "\r\n";
  for (size_t i = 0; i < arts.size(); ++i)
    batch += std::to_string(i + 1) + "\tsubject " + std::to_string(i) +
             "\tposter@bench.example\t05 Mar 2026 09:04:03 +0100\t" + arts[i].id + "\t\t" +
             std::to_string(arts[i].text.size()) + "\t30\r\n";
  std::string batch_file = GroupFile(group, "bench.xov");
  WriteFile(batch_file, batch);
  if (XmanAddNew(batch_file.c_str(), 0) != 0) std::fprintf(stderr, "filing the headers failed\n");

  std::string tmp = plat::PathIn(plat::Dir::Temp, "bench.tmp");
  t = Clock::now();
  for (auto& a : arts) {
    WriteFile(tmp, a.text);
    if (XmanAddArticle(group.c_str(), tmp.c_str(), a.id) != 0) std::fprintf(stderr, "store failed: %s\n", a.id.c_str());
  }
  r.store = Seconds(t);

  std::vector<size_t> order(arts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::string buf(600000, '\0');
  t = Clock::now();
  for (size_t i : order) {
    BaseArticle a;
    if (DataGetArticle(2, arts[i].id, group, a) != 0) {
      std::fprintf(stderr, "read failed: %s\n", arts[i].id.c_str());
      continue;
    }
    size_t got = std::fread(buf.data(), 1, size_t(a.base_length), a.base_fp);
    if (got != arts[i].text.size()) std::fprintf(stderr, "short read: %s\n", arts[i].id.c_str());
    cclose(a.base_fp);
  }
  r.read = Seconds(t);

  // Plain read of the same bytes in the same order.
  std::vector<off_t> offsets(arts.size());
  off_t off = 0;
  for (size_t i = 0; i < arts.size(); ++i) offsets[i] = off, off += off_t(arts[i].text.size());
  t = Clock::now();
  int all = base ? ::open((plain + "/all.dat").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  for (size_t i : order) {
    if (base) {
      if (::pread(all, buf.data(), arts[i].text.size(), offsets[i]) < 0) std::perror("pread");
    } else {
      int fd = ::open((plain + "/" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      if (::read(fd, buf.data(), arts[i].text.size()) < 0) std::perror("read");
      ::close(fd);
    }
  }
  if (all >= 0) ::close(all);
  r.plain_read = Seconds(t);
  std::filesystem::remove_all(plain);
  return r;
}

void Print(const char* what, const Result& r) {
  double mb = r.bytes / 1048576.0;
  std::printf("%-6s store %9.0f articles/s %7.1f MB/s   plain write %9.0f articles/s %7.1f MB/s\n", what,
              double(r.n) / r.store, mb / r.store, double(r.n) / r.write, mb / r.write);
  std::printf("%-6s read  %9.0f articles/s %7.1f MB/s   plain read  %9.0f articles/s %7.1f MB/s\n", what,
              double(r.n) / r.read, mb / r.read, double(r.n) / r.plain_read, mb / r.plain_read);
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--articles=", 11) == 0) n = std::atol(argv[i] + 11);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
  }
  bool own = dir.empty();
  if (own) {
    char t[] = "/tmp/orvalt-bench-base-XXXXXX";
    dir = mkdtemp(t);
  }
  plat::SetStartDir(dir);
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Base, plat::Dir::Log})
    std::filesystem::create_directories(plat::DirPath(d));
  InitFiles();
  InitMemory();
  TreeStart(0);
  AddNewGroup("bench.files", 1, 0, 0);
  AddNewGroup("bench.base", 1, 0, 0);
  grp[GetGroupNumber("bench.base")].grp_base = 1;
  BaseInit();

  Result files = Run(dir, "bench.files", false, n);
  Result base = Run(dir, "bench.base", true, n);
  Print("files", files);
  Print("base", base);
  std::printf("ratio store_vs_write_files %.2f\n", files.write / files.store);
  std::printf("ratio store_vs_write_base %.2f\n", base.write / base.store);
  std::printf("ratio read_vs_read_files %.2f\n", files.plain_read / files.read);
  std::printf("ratio read_vs_read_base %.2f\n", base.plain_read / base.read);
  BaseShutdown();
  TreeStop();
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
