// Overview analysis of one large overview file into a fresh group, beside a
// plain line-by-line read (getline) of the same file in the same run.
// Usage: bench_analysis [lines] [rounds]   (defaults 1000000, 3)
// Each round runs in a fresh start folder: the file is written (not timed),
// read plainly, then analysed by the real AnalyseXover (every header new,
// every body ordered, so the header, index, tree and job files are all
// written). Ends with "ratio analyse_vs_read X" (median of the rounds).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/tree.h"
#include "upstream/headers/analysis.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Quiet(const char*, int) {}

struct Round {
  double read = 0, analyse = 0;
};

bool RunRound(long lines, Round& r) {
  char t[] = "/tmp/orvalt-bench-an-XXXXXX";
  if (!mkdtemp(t)) return false;
  std::string dir = t;
  plat::SetStartDir(dir);
  for (plat::Dir d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp})
    std::filesystem::create_directories(plat::DirPath(d));
  TreeInit();
  for (int i = 1; i <= group_anz; ++i) GroupTablesClear(i);
  group_anz = 0;
  if (TreeStart(1) != 0 || AddNewGroup("bench.group", 0, 0, 1) != 0) return false;
  flag_keep_headers = 0;
  grp[1].grp_downmode = 0;  // decide by the rules: every body is ordered

  std::string date = NetDateOf(std::time(nullptr));
  std::string text = "Server: bench.example\r\nNewsgroup: bench.group\r\n";
  text.reserve(size_t(lines) * 200);
  for (long i = 1; i <= lines; ++i) {
    char l[320];
    std::snprintf(l, sizeof l,
                  "%ld\tSome subject of a binary post [%ld/%ld] \"file.part%ld.rar\" yEnc (1/50)\tposter@example.com "
                  "(Poster)\t%s\t<part%ld.%ld.bench@example.com>\t\t391234\t3001\tXref: bench.example "
                  "bench.group:%ld\r\n",
                  i, i % 97, 97L, i, date.c_str(), i * 7919 % 1000003, i, i);
    text += l;
  }
  std::string path = plat::PathIn(plat::Dir::Server, "bench.group/bench.example-x000001-12141010.xov");
  if (!plat::WriteFileAtomic(path, text, 0644, false)) return false;

  auto t0 = std::chrono::steady_clock::now();
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char* buf = nullptr;
    size_t cap = 0;
    long got = 0;
    while (::getline(&buf, &cap, f) > 0) ++got;
    std::free(buf);
    std::fclose(f);
    if (got != lines + 2) return false;
  }
  r.read = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  QueueGroupOverview(1);
  AnalyseXover();
  r.analyse = Seconds(t0);
  bool ok = grp[1].grp_headanz == lines && !plat::FileExists(path);
  if (!ok) std::fprintf(stderr, "analysed %ld of %ld lines\n", grp[1].grp_headanz, lines);
  TreeStop();
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  SetLogSink(Quiet);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    if (!RunRound(lines, r)) {
      std::fprintf(stderr, "round %d failed\n", i + 1);
      return 1;
    }
    std::printf("round %d: plain read %10.0f lines/s, analyse %10.0f lines/s\n", i + 1, double(lines) / r.read,
                double(lines) / r.analyse);
    ratios.push_back(r.read / r.analyse);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio analyse_vs_read %.4f\n", ratios[ratios.size() / 2]);
  return 0;
}
