// Storing articles into their groups: group article files "%08ld.ntx" with
// the group's article index "!index.txt" and article overview
// "!xoverloc.txt", or the data base (store/base_data.h) for groups kept there.
#pragma once
#include <string_view>

extern int flag_nofeed;  // local posts are not handed to the feeds

// What the parts above the store do with a new article: the reader
// refreshes its list when one is stored; the feeds take stored and posted
// articles on (`source` names where it came from). Unset hooks do nothing.
using ArticleStoredHook = void (*)(const char* group, const char* msgid, long number);
// The feeds one article goes to: the default feed when `feed_default` is
// above 0, the multi feeds too when `feed_flag` is set.
struct FeedRoute {
  long feed_default = 0;
  int feed_flag = 0;
};
using ArticleFeedHook = void (*)(const char* group, const char* source, const char* msgid, FeedRoute route);
void SetArticleHooks(ArticleStoredHook stored, ArticleFeedHook feed);

// A fetched article in a temporary file: 0 stored (or a duplicate, left in
// place), 1 unknown group, -1 index or group data trouble, -2 the data base
// refused it, -3 index or overview file not extended, -4 overview line
// without a tab, -9 the header could not be added, or ReadMsgXover's result.
// `held`: the file's bytes when the caller holds them (not read back for the
// Xref line), or empty.
int XmanAddArticle(const char* group, const char* file, std::string_view msgid, std::string_view held = {});
// A local post: header into the overview, the article stored, the feeds told.
int XmanPostArticle(const char* group, const char* file, std::string_view msgid);
// The reader's move of an article into another group.
int XmanMoveArticle(const char* target, const char* file, std::string_view msgid, int in_base, const char* source);
// Number of the group with `code`, 0 when none (built by CreateReco).
int GroupByCode(long code);
int CreateReco();
