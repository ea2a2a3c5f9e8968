// Filing overview lines into one group and reading them back by range,
// beside a plain sequential write and read of the same bytes.
// Usage: bench_overview [lines] [range] [rounds]   (defaults 1000000, 1000, 3)
// Each round runs in a fresh folder; the ratios are the medians of the
// rounds' ratios. Ends with "ratio file_vs_write X" and "ratio read_vs_read X".
#include <stdlib.h>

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

struct Round {
  double plain_write = 0, filing = 0, plain_read = 0, reading = 0;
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

  // Plain write and read of the same bytes the header file will hold.
  std::string plain_path = plat::PathIn(plat::Dir::Data, "plain.dat");
  auto t0 = std::chrono::steady_clock::now();
  {
    FILE* f = std::fopen(plain_path.c_str(), "wb");
    if (!f || std::fwrite(batch.data(), 1, batch.size(), f) != batch.size() || std::fclose(f) != 0) return false;
  }
  r.plain_write = Seconds(t0);
  std::string back;
  t0 = std::chrono::steady_clock::now();
  plat::ReadFile(plain_path, back);
  r.plain_read = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  int rc = XmanAddNew(batch_path.c_str(), 0);
  r.filing = Seconds(t0);
  if (rc != 0) {
    std::fprintf(stderr, "filing failed: %d\n", rc);
    return false;
  }

  std::string out;
  out.reserve(batch.size());
  t0 = std::chrono::steady_clock::now();
  for (long first = 2; first <= lines + 1; first += range) XoverLocal(-1, 0, "bench.group", first, first + range - 1, &out);
  r.reading = Seconds(t0);
  tree_nr = 1;
  TreeStop();
  std::filesystem::remove_all(dir);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
    std::printf("round %d: plain write %10.0f lines/s, filing %10.0f lines/s, plain read %10.0f lines/s, range read %10.0f lines/s\n",
                i + 1, double(lines) / r.plain_write, double(lines) / r.filing, double(lines) / r.plain_read,
                double(lines) / r.reading);
    fw.push_back(r.plain_write / r.filing);
    rr.push_back(r.plain_read / r.reading);
  }
  std::printf("lines %ld, range %ld, median of %d rounds\n", lines, range, rounds);
  std::printf("ratio file_vs_write %.3f\n", Median(fw));
  std::printf("ratio read_vs_read %.3f\n", Median(rr));
  return 0;
}
