// Loading the reader's header list against a plain read of the same file.
//
// A file of 150,000 header lines (binary-group subjects with part markers,
// a few hundred authors, dates spread over three months, one line in three a
// reply) is written to a temporary start folder. The load reads it into the
// list, converts every date, fills the message-id hash, sorts by date and
// threads. The reference is a plain read of the same file line by line with
// the program's line reader (fgetscr, 8 KB lines), counting the lines; the
// time of reading it as one block is printed beside it. Each runs five
// times, interleaved; the best time counts.
//
// Ends with the line "ratio load_vs_read VALUE" (line-read time divided by
// load time; 1 would be a load as fast as reading the file's lines).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "reader/xlist.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string MakeFile(long n) {
  std::string text;
  text.reserve(size_t(n) * 200);
  char line[1024], date[64];
  for (long i = 1; i <= n; ++i) {
    long post = i / 40, part = i % 40 + 1;
    char refs[128] = "";
    if (i % 3 == 0) snprintf(refs, sizeof refs, "<%lx.part1of40@news.example.com>", post * 40 + 1);
    // Posts of many posters interleave: dates grow with jitter, some repeat.
    time_t t = 1609459200 + i * 37 + (i * 7919) % 600;
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0100", &tm);
    snprintf(line, sizeof line,
             "+000000000\t%ld\tSome.Binary.Post.%ld - \"file%ld.part%02ld.rar\" yEnc (%ld/40)\tposter%ld "
             "<poster%ld@example.invalid>\t%s\t<%lx.part%ldof40@news.example.com>\t%s\t%ld\t%ld\r\n",
             i, post, post, part, part, i % 300, i % 300, date, i, part, refs, 400000 + i % 1000, 3000 + i % 100);
    text += line;
  }
  return text;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvalt-bench-reader-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  plat::SetStartDir(tmpl);
  plat::MakeDirs(plat::DirPath(plat::Dir::Data));
  std::string path = plat::PathIn(plat::Dir::Data, "watch.txt");
  const long n = kMaxXlines;
  std::string text = MakeFile(n);
  if (!plat::WriteFileAtomic(path, text, 0644, false)) return 1;
  double mb = double(text.size()) / 1e6;
  text.clear();
  text.shrink_to_fit();

  double best_load = 1e9, best_read = 1e9, best_block = 1e9;
  long entries = 0, lines = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    std::string data;
    int64_t size = 0;
    plat::ReadHead(path, SIZE_MAX, data, size);
    best_block = std::min(best_block, Since(t0));

    t0 = Clock::now();
    long count = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      static char buf[8192];
      while (fgetscr(buf, sizeof buf, f)) ++count;
      std::fclose(f);
    }
    best_read = std::min(best_read, Since(t0));
    lines = count;

    xlist.xov_localflag = -1;
    t0 = Clock::now();
    XoverShow("benchlist", kSrcWatch);  // sorts by date (the default mode) and threads
    best_load = std::min(best_load, Since(t0));
    entries = xlist.xlanz;
  }
  std::filesystem::remove_all(tmpl);
  std::printf("file %.1f MB, %ld lines, %ld entries\n", mb, lines, entries);
  std::printf("load+sort+thread %7.3f s %8.1f MB/s\n", best_load, mb / best_load);
  std::printf("plain line read  %7.3f s %8.1f MB/s\n", best_read, mb / best_read);
  std::printf("one-block read   %7.3f s %8.1f MB/s\n", best_block, mb / best_block);
  std::printf("ratio load_vs_read %.2f\n", best_read / best_load);
  return 0;
}
