// Start-up counts of the marked and missing articles for the status display.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/files.h"
#include "store/article_record.h"
#include "upstream/analysis.h"
#include "upstream/queue.h"

namespace {

// Job lines checked against the index at most: a long file is counted
// without looking every article up.
constexpr long kCheckLimit = 100;

}  // namespace

long CountMarkMiss(const std::string& file, const char* title, bool check, double* bytes) {
  *bytes = 0;
  print("Analysing %s ", title);
  std::string text;
  if (!plat::FileExists(file) || !plat::ReadFile(file, text)) {
    print("%ld (%.3f kBytes)\r\n", 0L, 0.0);
    return 0;
  }
  long count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string_view line = std::string_view(text).substr(at, lf - at);
    at = lf + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == '+') {
      if (ScanXoverLine(line) != 0 || sx_deleted) continue;
      if (check && count < kCheckLimit) {
        ArticleRecord rec;
        if (ArticleFind(sx_msgid, rec) == 1 && ArticleOnDisk(rec.status)) continue;
      }
      ++count;
      *bytes += double(sx_size);
    } else if (line[0] == '{') {
      // The size of the list entry that follows, in lines.
      long lines = std::atol(std::string(line.substr(1)).c_str());
      for (int i = 0; i < 2 && lines > 100000; ++i) lines -= 100000;
      *bytes += double(lines) * 62;
    } else if (line[0] == '<') {
      ++count;
    }
  }
  print("%ld (%.3f kBytes)\r\n", count, *bytes / 1000.0);
  return count;
}

void ReadMarkMiss() {
  ds_mark_anz = CountMarkMiss(DownFilePath(), "marked messages", true, &ds_mark_lines);
  ds_miss_anz = CountMarkMiss(DownMissPath(), "missing messages", false, &ds_miss_lines);
}
