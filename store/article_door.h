// The front door to stored articles: open, read and remove an article by its
// message-id or by group and number, without knowing whether it lives in its
// group's article file (store/article_files.h) or in the data base
// (store/base_data.h).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// An article opened for reading: `file` stands at its first byte (a data
// base record is part of a larger file, so reads stop after `length` bytes);
// closed when the record goes, unless handed over with Release(). The
// descriptor and position are what sendfile needs.
struct StoredArticle {
  FILE* file = nullptr;
  long length = 0;
  bool in_base = false;

  StoredArticle() = default;
  StoredArticle(const StoredArticle&) = delete;
  StoredArticle& operator=(const StoredArticle&) = delete;
  ~StoredArticle();
  // The open file for a caller that closes it itself (with cclose).
  FILE* Release();
};

// Opens the article `msgid` (`group`: where to look when its record names no
// group of the table). 0 open, or DataGetArticle's codes (9 expired, 1 no
// article file, negative: index or data base trouble, logged).
int OpenStoredArticle(std::string_view msgid, std::string_view group, StoredArticle& out);
// Opens article `number` of `group`: the data base record of the message-id
// the group's article index gives for it, else the article file. `msgid`
// gets that message-id (empty when the index has none). 0, or 1 when there
// is no such article.
int OpenStoredArticleByNumber(std::string_view group, long number, StoredArticle& out, std::string& msgid);
// The first `max` bytes of the article `msgid` (all of it when shorter).
// OpenStoredArticle's codes; -7 a short read.
int ReadStoredArticle(std::string_view msgid, std::string_view group, size_t max, std::string& out);

// Removes the article `msgid` of `group` from where it lives: a data base
// record is marked deleted in place ("#! rdels"), an article file goes to
// the deleted folder "deleted.ntx/<group>" (or is removed when it cannot go
// there) and the group counts one article less. Its record is marked
// expired. 0, or 1 when the article has no record (logged; then nothing
// tells where it lives and nothing is removed).
int RemoveStoredArticle(std::string_view group, std::string_view msgid);
