/*
 * Reads a group's overview lines by article number, a step at a time. ReadOverviewCache streams
 * lines from an open cache file, and BuildOverviewLines builds them from article files in batches.
 * Both advance the caller's `next`, so repeated calls resume where the last one stopped.
 * ParseOverviewLine takes the number and the fifth tab field from one line.
 */
#include "store/overview_read.h"

#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "store/article_files.h"
#include "store/xover.h"

bool ReadOverviewCache(FILE* cache, long& next, long last, size_t budget, const OverviewSink& sink) {
  char* line = nullptr;
  size_t cap = 0;
  bool more = true;
  for (size_t given = 0; given < budget;) {
    ssize_t n = ::getline(&line, &cap, cache);
    if (n <= 0) {
      more = false;
      break;
    }
    if (line[0] == '*') continue;  // taken out
    long number = std::strtol(line, nullptr, 10);
    // Lines numbered below `next` were already given by an earlier call.
    if (number < next) continue;
    if (number > last) {
      more = false;
      break;
    }
    next = number + 1;
    sink(std::string_view(line, size_t(n)));
    // The budget is checked before each line, so the last line may pass it: with a budget of 100
    // and 60-byte lines, two lines (120 bytes) go through.
    given += size_t(n);
  }
  std::free(line);
  return more;
}

bool BuildOverviewLines(std::string_view group, long& next, long last, long batch, bool skip_unapproved,
                        const OverviewSink& sink) {
  long b = std::min(last, next + batch - 1);
  MsgXover x;
  for (; next <= b; ++next) {
    if (ReadMsgXover(ArticleFilePath(group, next).c_str(), x) != 0 || x.msgid == "<-No Message-ID->") continue;
    if (x.non_approved && skip_unapproved) {
      if (aDsp) print("Xover(%s): Skip missing approval in %ld.\r\n", std::string(group).c_str(), next);
      continue;
    }
    sink(x.line);
  }
  return next <= last;
}

bool ParseOverviewLine(std::string_view line, long& number, std::string& id) {
  number = std::strtol(std::string(line.substr(0, 20)).c_str(), nullptr, 10);
  size_t pos = 0;
  // The message-id is the fifth field, after four tabs: "12\tS\tF\tD\t<a@b>\t..." gives "<a@b>".
  for (int i = 0; i < 4; ++i) {
    pos = line.find('\t', pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  size_t end = line.find('\t', pos);
  id.assign(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  while (!id.empty() && id.front() == ' ') id.erase(0, 1);
  return number > 0 && !id.empty();
}
