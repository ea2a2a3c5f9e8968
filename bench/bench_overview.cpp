// Filing overview lines into one group and reading them back by range,
// beside a plain sequential write and read of the same bytes.
// Usage: bench_overview [lines] [range] [rounds]   (defaults 1000000, 1000, 3)
// Writes are timed until their data is on disk (the plain file and the
// filing's header, index and tree files are synced); reads go through a
// reused buffer. Each round runs in a fresh folder; the ratios are the medians of the
// rounds' ratios. Ends with "ratio file_vs_write X" and "ratio read_vs_read X".
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Quiet(const char*, int) {}

// Drops a synced file's pages from the page cache, so the next read comes
// from the disk.
void DropCached(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Writes and deletes a scratch file of `bytes`. Page-cache pages that were
// never used before cost far more to fill than reused ones (on a virtual
// machine the host backs them on first touch), so both timed writes take
// pages freed here instead of depending on which of them came first.
void WarmPages(const std::string& dir, size_t bytes) {
  std::string path = dir + "/scratch.dat";
  std::vector<char> block(1 << 20, 'w');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; fd >= 0 && done < bytes; done += block.size())
    if (::write(fd, block.data(), block.size()) < 0) break;
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
}

bool SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  bool ok = fd >= 0 && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) std::fprintf(stderr, "cannot sync %s\n", path.c_str());
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Round {
  double plain_write = 0, filing = 0, plain_read = 0, reading = 0, warm_reading = 0;
};

// One round in a fresh start folder: the batch is written (not timed), then
// the plain write, the filing, the plain read and the range reads.
bool RunRound(long lines, long range, Round& r) {
  char t[] = "/tmp/orvalt-bench-ov-XXXXXX";
  if (!mkdtemp(t)) return false;
  std::string dir = t;
  plat::SetStartDir(dir);
  std::filesystem::create_directories(plat::DirPath(plat::Dir::Data));
  std::filesystem::create_directories(plat::DirPath(plat::Dir::Server));
  TreeInit();
  for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);  // the last round's group
  group_anz = 0;
  if (TreeStart(1) != 0 || AddNewGroup("bench.group", 0, 0, 1) != 0) return false;
  flag_keep_headers = 0;

  std::string batch = "Server: bench\r\nNewsgroup: bench.group\r\n";
  for (long i = 0; i < lines; ++i) {
    char l[256];
    std::snprintf(l, sizeof l,
                  "%ld\tSome subject of a binary post [%ld/%ld] \"file.part%ld.rar\" yEnc (1/50)\tposter@example.com "
                  "(Poster)\t01 Jan 2024 10:00:00 +0000\t<part%ld.bench@example.com>\t\t391234\t3001\r\n",
                  i, i % 97, 97L, i, i);
    batch += l;
  }
  std::string batch_path = plat::PathIn(plat::Dir::Server, "bench.group/b.xov");
  plat::WriteFileAtomic(batch_path, batch);

  // Plain write and read of the same bytes the header file will hold. Both
  // writes are timed until their data is on disk: the plain file with
  // fdatasync, the filing with fdatasync of the files it wrote.
  std::string plain_path = plat::PathIn(plat::Dir::Data, "plain.dat");
  WarmPages(dir, 4 * batch.size());
  auto t0 = std::chrono::steady_clock::now();
  {
    FILE* f = std::fopen(plain_path.c_str(), "wb");
    if (!f || std::fwrite(batch.data(), 1, batch.size(), f) != batch.size() || std::fflush(f) != 0 ||
        ::fdatasync(fileno(f)) != 0 || std::fclose(f) != 0)
      return false;
  }
  r.plain_write = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  int rc = XmanAddNew(batch_path.c_str(), 0);
  for (const char* name : {"bench.group/x-head.dat", "bench.group/x-idx.dat"})
    if (!SyncFile(plat::PathIn(plat::Dir::Server, name))) return false;
  if (!SyncFile(plat::PathIn(plat::Dir::Data, "msg-tree.dat"))) return false;
  r.filing = Seconds(t0);
  if (rc != 0) {
    std::fprintf(stderr, "filing failed: %d\n", rc);
    return false;
  }

  // Reads come from the disk (the files' cached pages are dropped first) and
  // go through a buffer that is used again, as a server sending them would.
  // They are short, so each is repeated and the median taken.
  auto drop_all = [&] {
    DropCached(plain_path);
    for (const char* name : {"bench.group/x-head.dat", "bench.group/x-idx.dat"})
      DropCached(plat::PathIn(plat::Dir::Server, name));
  };
  std::vector<char> buf(1 << 18);
  size_t plain_bytes = 0, range_bytes = 0;
  auto plain_read = [&] {
    plain_bytes = 0;
    int fd = ::open(plain_path.c_str(), O_RDONLY);
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) plain_bytes += size_t(n);
    if (fd >= 0) ::close(fd);
  };
  std::string out;
  auto range_read = [&] {
    range_bytes = 0;
    for (long first = 2; first <= lines + 1; first += range) {
      out.clear();
      XoverLocal("bench.group", first, first + range - 1, out);
      range_bytes += out.size();
    }
  };
  auto timed = [](auto&& f) {
    auto started = std::chrono::steady_clock::now();
    f();
    return Seconds(started);
  };
  std::vector<double> plain, ranges, warm;
  for (int rep = 0; rep < 5; ++rep) {
    drop_all();
    plain.push_back(timed(plain_read));
    drop_all();
    ranges.push_back(timed(range_read));
    warm.push_back(timed(range_read));  // the same ranges from the page cache, for information
  }
  r.plain_read = Median(plain);
  r.reading = Median(ranges);
  r.warm_reading = Median(warm);
  // The lines come back numbered from 2 instead of 0, without the batch's two head lines.
  if (plain_bytes != batch.size() || range_bytes + 64 < batch.size()) {
    std::fprintf(stderr, "read back %zu plain and %zu header bytes of %zu\n", plain_bytes, range_bytes, batch.size());
    return false;
  }
  TreeStop();
  std::filesystem::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  long range = argc > 2 ? std::atol(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  SetLogSink(Quiet);
  std::vector<double> fw, rr;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    if (!RunRound(lines, range, r)) {
      std::fprintf(stderr, "round %d failed\n", i + 1);
      return 1;
    }
    std::printf(
        "round %d: plain write %9.0f lines/s, filing %9.0f lines/s, plain read %9.0f lines/s, "
        "range read %9.0f lines/s (from the page cache %9.0f lines/s)\n",
        i + 1, double(lines) / r.plain_write, double(lines) / r.filing, double(lines) / r.plain_read,
        double(lines) / r.reading, double(lines) / r.warm_reading);
    fw.push_back(r.plain_write / r.filing);
    rr.push_back(r.plain_read / r.reading);
  }
  std::printf("lines %ld, range %ld, median of %d rounds\n", lines, range, rounds);
  std::printf("ratio file_vs_write %.3f\n", Median(fw));
  std::printf("ratio read_vs_read %.3f\n", Median(rr));
  return 0;
}
