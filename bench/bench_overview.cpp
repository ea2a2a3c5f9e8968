// Filing overview lines into one group and reading them back by range,
// beside a plain sequential write and read of the same bytes.
// Usage: bench_overview [lines] [range]   (defaults 1000000 and 1000)
// Ends with "ratio file_vs_write X" and "ratio read_vs_read X".
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  long range = argc > 2 ? std::atol(argv[2]) : 1000;
  char t[] = "/tmp/orvalt-bench-ov-XXXXXX";
  if (!mkdtemp(t)) return 1;
  std::string dir = t;
  plat::SetStartDir(dir);
  std::filesystem::create_directories(plat::DirPath(plat::Dir::Data));
  std::filesystem::create_directories(plat::DirPath(plat::Dir::Server));
  SetLogSink(Quiet);
  TreeInit();
  if (TreeStart(1) != 0 || AddNewGroup("bench.group", 0, 0, 1) != 0) return 1;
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
    std::fwrite(batch.data(), 1, batch.size(), f);
    std::fclose(f);
  }
  double plain_write = Seconds(t0);
  std::string back;
  t0 = std::chrono::steady_clock::now();
  plat::ReadFile(plain_path, back);
  double plain_read = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  int rc = XmanAddNew(batch_path.c_str(), 0);
  double filing = Seconds(t0);
  if (rc != 0) {
    std::fprintf(stderr, "filing failed: %d\n", rc);
    return 1;
  }

  std::string out;
  out.reserve(batch.size());
  t0 = std::chrono::steady_clock::now();
  for (long first = 2; first <= lines + 1; first += range) XoverLocal(-1, 0, "bench.group", first, first + range - 1, &out);
  double reading = Seconds(t0);

  std::printf("lines %ld, bytes %zu, range %ld\n", lines, batch.size(), range);
  std::printf("plain write  %12.0f lines/s\n", double(lines) / plain_write);
  std::printf("filing       %12.0f lines/s\n", double(lines) / filing);
  std::printf("plain read   %12.0f lines/s\n", double(lines) / plain_read);
  std::printf("range read   %12.0f lines/s\n", double(lines) / reading);
  std::printf("ratio file_vs_write %.3f\n", plain_write / filing);
  std::printf("ratio read_vs_read %.3f\n", plain_read / reading);
  tree_nr = 1;
  TreeStop();
  std::filesystem::remove_all(dir);
  return 0;
}
