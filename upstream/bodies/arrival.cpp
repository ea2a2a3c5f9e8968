#include "upstream/bodies/arrival.h"

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/articles.h"
#include "upstream/bodies/bag_file.h"
#include "upstream/bodies/queue.h"
#include "upstream/finish/auto_decode.h"

namespace {

// The largest article read into memory for the steps after its arrival.
constexpr int64_t kHeldMax = int64_t(64) << 20;
// Names in use passed over before giving up: a folder full of leftovers.
constexpr int kNameTries = 1000;

}  // namespace

long ArticleArrived(const Arrival& a) {
  long rc = 0;
  if (a.from == ArrivalSource::kDownload) {
    // One read of the article serves the bag copy, the decode and the store;
    // a very large one (or one that cannot be read) goes from its file.
    std::string read;
    if (a.bytes.empty() && plat::FileSize(a.file) <= kHeldMax) plat::ReadFile(a.file, read);
    const std::string_view held = a.bytes.empty() ? std::string_view(read) : a.bytes;
    if (flag_keep_bags && held.empty()) CopyToBag(a.file, a.group);
    if (flag_keep_bags && !held.empty()) AppendToBag(held, a.group);
    DownloadDecode(a.group, a.file, held);
    rc = XmanAddArticle(a.group.c_str(), a.file.c_str(), a.msgid, held);
    if (rc != 0) eprint("Download: Error in XmanAddArticle [%ld]\r\n", rc);
  } else {
    rc = XmanPostArticle(a.group.c_str(), a.file.c_str(), a.msgid);
    if (rc != 0) eprint("Defective article skipped.\r\n");
  }
  // The store moved the file into place, or it failed and the copy is gone.
  if (plat::FileExists(a.file)) plat::RemoveFile(a.file);
  return rc;
}


FILE* NewArticleFile(std::string* path) {
  plat::MakeDirs(plat::DirPath(plat::Dir::Msg));
  for (int i = 0; i < kNameTries; ++i) {
    long nr = CreateNumber(plat::DirPath(plat::Dir::Data), "!tempctr.dat", 0, 0);
    if (nr < 0) {
      eprint("! Cannot create temporary message-file-number.\r\n");
      return nullptr;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%08ld.ntx", nr);
    *path = plat::PathIn(plat::Dir::Msg, name);
    if (FILE* f = std::fopen(path->c_str(), "wbx")) return f;
    if (errno != EEXIST) break;
  }
  eprint("! Cannot create the message-file: %s [%s]\r\n", path->c_str(), std::strerror(errno));
  return nullptr;
}
