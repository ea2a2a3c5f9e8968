// Loading the reader's header list against a plain read of the same file.
//
// A file of 150,000 header lines (binary-group subjects with part markers,
// a few hundred authors, dates spread over a month, one line in three a
// reply) is written to a temporary start folder. The load reads it into the
// list, converts every date, fills the message-id hash, sorts by date and
// threads; the plain read reads the whole file and counts its lines. Each
// runs five times, interleaved; the best time counts.
//
// Ends with the line "ratio load_vs_read VALUE" (plain read time divided by
// load time; 1 would be a load as fast as reading the file).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "reader/xlist.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string MakeFile(long n) {
  std::string text;
  text.reserve(size_t(n) * 200);
  char line[1024];
  static const char* mon[] = {"Jan", "Feb", "Mar"};
  for (long i = 1; i <= n; ++i) {
    long post = i / 40, part = i % 40 + 1;
    char refs[128] = "";
    if (i % 3 == 0) snprintf(refs, sizeof refs, "<%lx.part1of40@news.example.com>", post * 40 + 1);
    snprintf(
        line, sizeof line,
        "+000000000\t%ld\tSome.Binary.Post.%ld - \"file%ld.part%02ld.rar\" yEnc (%ld/40)\tposter%ld "
        "<poster%ld@example.invalid>\t%s, %ld %s 2021 %02ld:%02ld:%02ld +0100\t<%lx.part%ldof40@news.example.com>\t%s"
        "\t%ld\t%ld\r\n",
        i, post, post, part, part, i % 300, i % 300, "Mon", 1 + i % 28, mon[i % 3], i % 24, i % 60, (i * 7) % 60, i,
        part, refs, 400000 + i % 1000, 3000 + i % 100);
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

  double best_load = 1e9, best_read = 1e9;
  long entries = 0, lines = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    std::string data;
    plat::ReadFile(path, data);
    long count = 0;
    for (const char* p = data.data(); (p = static_cast<const char*>(memchr(p, '\n', data.data() + data.size() - p)));
         ++p)
      ++count;
    best_read = std::min(best_read, Since(t0));
    lines = count;

    xov_localflag = -1;
    t0 = Clock::now();
    XoverShow("benchlist", kSrcWatch);  // sorts by date (the default mode) and threads
    best_load = std::min(best_load, Since(t0));
    entries = xlanz;
  }
  std::filesystem::remove_all(tmpl);
  std::printf("file %.1f MB, %ld lines, %ld entries\n", mb, lines, entries);
  std::printf("load+sort+thread %7.3f s %8.1f MB/s\n", best_load, mb / best_load);
  std::printf("plain read       %7.3f s %8.1f MB/s\n", best_read, mb / best_read);
  std::printf("ratio load_vs_read %.2f\n", best_read / best_load);
  return 0;
}
