// The one way into the store for an article that came from outside: fetched
// by a body run of the queue (a reader waiting in proxy mode gets its copy
// while it is fetched), fetched by the one-connection pass, or read from a
// bag or an article file. Every path takes the same steps in one place.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// Where an article came from: it decides the steps besides storing.
enum class ArrivalSource {
  kDownload,  // fetched from a host: bag copy, decode as the group asks, stored under its filed header
  kBag,       // imported: posted into the local store (its header filed here); no copy, no decode
};

struct Arrival {
  ArrivalSource from = ArrivalSource::kDownload;
  std::string group, msgid;
  std::string file;  // the article's temporary file: the store takes it, or it is removed
  // Its bytes when the receiver holds them; else the file is read (once)
  // here for the copy, the decode and the Xref line.
  std::string_view bytes = {};
};

// The bag copy (downloads, with "flag_keep_bags"), the attachment decode
// (downloads, when the group asks for it) and the store; the temporary file
// is gone afterwards. The store's result (logged here): 0 stored or a
// duplicate passed over.
long ArticleArrived(const Arrival& a);

// A new temporary article file "%08ld.ntx" in the message folder, for every
// path that receives one: named by one running number and created
// exclusively, so a file of that name (left over, or another path's) is
// passed over and never overwritten. The open file (its path in *path), or
// nullptr (logged).
FILE* NewArticleFile(std::string* path);
