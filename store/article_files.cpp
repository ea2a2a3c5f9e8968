/*
 * Builds the paths of a group's article files, article index and overview file through GroupFile,
 * and reads or appends them. ReadArticleIndex parses the whole index into memory on each call;
 * ArticleIdOfNumber and ArticleNumberOfId then scan it in order, so every lookup rereads the file.
 * Index lines and file names share the zero-padded "%08ld" number form.
 */
#include "store/article_files.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/tracked.h"
#include "platform/files.h"
#include "store/groups.h"

std::string ArticleFileName(long number) {
  char name[32];
  // Pads to at least eight digits: 42 gives "00000042.ntx"; numbers above eight digits give a
  // wider name.
  std::snprintf(name, sizeof name, "%08ld.ntx", number);
  return name;
}

std::string ArticleFilePath(std::string_view group, long number) { return GroupFile(group, ArticleFileName(number)); }

FILE* OpenArticleFile(std::string_view group, long number, long& size) {
  size = 0;
  if (number <= 0) return nullptr;
  FILE* f = copen(ArticleFilePath(group, number).c_str(), "rb");
  struct stat st {};
  // When fstat fails, size stays 0 even though an open file is returned.
  if (f && ::fstat(fileno(f), &st) == 0) size = long(st.st_size);
  return f;
}

std::string ArticleIndexPath(std::string_view group) { return GroupFile(group, "!index.txt"); }

bool ReadArticleIndex(std::string_view group, std::vector<ArticleIndexEntry>& out) {
  out.clear();
  std::string text;
  if (group.find(',') != std::string_view::npos || !plat::ReadFile(ArticleIndexPath(group), text)) return false;
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty() || line[0] == '*') continue;
    size_t comma = line.find(',');
    // A line without a comma is skipped; strtol reads the leading digits, so "00000042,<a@b>"
    // gives 42 and "<a@b>".
    if (comma == std::string::npos) continue;
    out.push_back({std::strtol(line.c_str(), nullptr, 10), line.substr(comma + 1)});
  }
  return true;
}

int ArticleIdOfNumber(std::string_view group, long number, std::string& id) {
  std::vector<ArticleIndexEntry> index;
  if (!ReadArticleIndex(group, index)) return -1;
  for (ArticleIndexEntry& e : index)
    if (e.number == number) {
      id = std::move(e.msgid);
      return 0;
    }
  return -2;
}

long ArticleNumberOfId(std::string_view group, std::string_view msgid) {
  std::vector<ArticleIndexEntry> index;
  if (!ReadArticleIndex(group, index)) return 0;
  for (const ArticleIndexEntry& e : index)
    if (e.msgid == msgid) return e.number;
  return 0;
}

bool AppendArticleIndex(std::string_view group, long number, std::string_view msgid) {
  char head[32];
  std::snprintf(head, sizeof head, "%08ld,", number);
  return plat::AppendFile(ArticleIndexPath(group), std::string(head) + std::string(msgid) + "\r\n");
}

std::string ArticleOverviewPath(std::string_view group) { return GroupFile(group, "!xoverloc.txt"); }

FILE* OpenArticleOverview(std::string_view group) { return copen(ArticleOverviewPath(group).c_str(), "rb"); }

bool AppendArticleOverview(std::string_view group, std::string_view line) {
  return plat::AppendFile(ArticleOverviewPath(group), line);
}
