// Reading the overview lines of a group's stored articles by number, a step
// at a time, for callers that send them on (the server's XOVER/OVER): from
// the overview cache "!xoverloc.txt" (store/article_files.h), or built from
// the article files when the cache is gone. Lines are given in the stored
// layout with their line end; the caller shapes them.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

using OverviewSink = std::function<void(std::string_view line)>;

// Passes the lines of the open cache `cache` numbered `next`..`last` to
// `sink` until `budget` bytes went through; `next` moves past each line
// read. False when the range (or the file) has ended.
bool ReadOverviewCache(FILE* cache, long& next, long last, size_t budget, const OverviewSink& sink);
// Builds the lines of article files `next`..`last` of `group`, at most
// `batch` files per call; files without a message-id are left out, and so
// are those of moderated groups without approval when `skip_unapproved`.
// False when the range has ended.
bool BuildOverviewLines(std::string_view group, long& next, long last, long batch, bool skip_unapproved,
                        const OverviewSink& sink);

// The number and message-id of an overview line; false when it has none.
bool ParseOverviewLine(std::string_view line, long& number, std::string& id);
