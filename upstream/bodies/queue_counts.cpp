// Start-up counts of the marked and missing articles for the status display.
#include <cstdio>
#include <string>

#include "core/log.h"
#include "platform/files.h"
#include "store/article_record.h"
#include "upstream/bodies/queue.h"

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
  ForEachJobEntry(text, [&](const JobEntry& e) {
    if (e.kind == JobEntry::kJob) {
      if (check && count < kCheckLimit) {
        ArticleRecord rec;
        if (ArticleFind(e.msgid, rec) == 1 && ArticleOnDisk(rec.status)) return true;
      }
      ++count;
      *bytes += double(e.size);
    } else if (e.kind == JobEntry::kList) {
      ++count;
      *bytes += double(e.size) * 62;  // the size of a list entry is in lines
    }
    return true;
  });
  print("%ld (%.3f kBytes)\r\n", count, *bytes / 1000.0);
  return count;
}

void ReadMarkMiss() {
  ds_mark_anz = CountMarkMiss(DownFilePath(), "marked messages", true, &ds_mark_bytes);
  ds_miss_anz = CountMarkMiss(DownMissPath(), "missing messages", false, &ds_miss_bytes);
}
