// The files of a group's stored articles, reached only through here:
//   server/<group>/%08ld.ntx      one article per file, named by its number
//   server/<group>/!index.txt     "%08ld,<message-id>" CR LF per stored
//                                 article, in storing order; a line starting
//                                 with '*' is taken out
//   server/<group>/!xoverloc.txt  the overview lines of the stored articles
//                                 ("number TAB fields" CR LF), in storing order
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// "%08ld.ntx" and its path in the group's folder.
std::string ArticleFileName(long number);
std::string ArticleFilePath(std::string_view group, long number);

// Opens article `number` of `group` for reading; nullptr when there is none.
// `size` gets its length. The caller closes it with cclose.
FILE* OpenArticleFile(std::string_view group, long number, long& size);

struct ArticleIndexEntry {
  long number = 0;
  std::string msgid;
};
// The live entries of the group's article index; false when it cannot be
// read (or the group name has a comma, which no index name can).
bool ReadArticleIndex(std::string_view group, std::vector<ArticleIndexEntry>& out);
// The message-id stored under `number`: 0 found; -2 not in the index; -1 the
// index cannot be read.
int ArticleIdOfNumber(std::string_view group, long number, std::string& id);
// The number `msgid` is stored under, 0 when it is not in the index.
long ArticleNumberOfId(std::string_view group, std::string_view msgid);
std::string ArticleIndexPath(std::string_view group);
// Appends the index line of a stored article; false when it failed.
bool AppendArticleIndex(std::string_view group, long number, std::string_view msgid);

// The overview lines of the stored articles, opened for reading (nullptr when
// the file is missing), and the appending of one line.
FILE* OpenArticleOverview(std::string_view group);
std::string ArticleOverviewPath(std::string_view group);
bool AppendArticleOverview(std::string_view group, std::string_view line);
