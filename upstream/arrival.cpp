/*
 * Hands an arrived article to the store. A download may get a bag copy, is decoded as its group
 * asks, and is stored with XmanAddArticle; any other source is posted with XmanPostArticle. In
 * both cases the temporary file is removed afterwards.
 */
#include "upstream/arrival.h"

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "store/articles.h"
#include "upstream/auto_decode.h"
#include "upstream/queue.h"

long ArticleArrived(const Arrival& a) {
  long rc = 0;
  if (a.from == ArrivalSource::kDownload) {
    if (flag_keep_bags) CopyToBag(a.file, a.group);
    DownloadDecode(a.group, a.file);
    rc = XmanAddArticle(a.group.c_str(), a.file.c_str(), a.msgid);
    if (rc != 0) eprint("Download: Error in XmanAddArticle [%ld]\r\n", rc);
  } else {
    rc = XmanPostArticle(a.group.c_str(), a.file.c_str(), a.msgid);
    if (rc != 0) eprint("Defective article skipped.\r\n");
  }
  // The store moved the file into place, or it failed and the copy is gone.
  if (plat::FileExists(a.file)) plat::RemoveFile(a.file);
  return rc;
}

// Builds a Path header line: "Path: ", then MyName, then "-orvalt!", then the given rest
// unchanged.
std::string OwnPathLine(std::string_view rest) {
  std::string line = "Path: ";
  line.append(MyName).append("-orvalt!").append(rest);
  return line;
}
