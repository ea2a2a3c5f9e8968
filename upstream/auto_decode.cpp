// Decoding fetched and stored articles into "files/<group>".
#include "upstream/auto_decode.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "decode/autodecode.h"
#include "decode/decode_state.h"
#include "platform/paths.h"
#include "store/article_files.h"
#include "store/groups.h"

namespace {

// Resets the decoder's shared state before each file, so a clean buffer or error flag left by the
// previous decode does not carry over. The target is the group's folder below the files folder.
void Prepare(const std::string& group) {
  ad_desdir = plat::JoinPath(plat::DirPath(plat::Dir::Files), group);
  ad_cleanmode = 0;
  ad_cleanbuf = ad_cleanptr = nullptr;
  ad_errflag = 0;
  ad_manual = 0;
}

}  // namespace

void DownloadDecode(const std::string& group, const std::string& file) {
  const int n = GetGroupNumber(group);
  // An unknown group (number 0), or one without download options, falls back to the global flag.
  const long wanted = (n && grp_downopt[n]) ? grp_autodecode[n] : autodecodeflag;
  if (!wanted || !GroupNameSafe(group)) return;
  Prepare(group);
  ad_automatic = 1;
  AutoDecodeFile(file.c_str(), nullptr);
  ad_automatic = 0;
  if (!ad_desname.empty()) print("Attachment: %s\r\n", ad_desname.c_str());
}

long DecodeStoredArticles(const std::string& group, long from, long to) {
  if (!GetGroupNumber(group) || !GroupNameSafe(group)) return -1;
  long done = 0;
  for (long nr = from; nr <= to; ++nr) {
    long size = 0;
    FILE* f = OpenArticleFile(group, nr, size);
    if (!f) continue;
    Prepare(group);
    // The decoder's length is an int32_t, so larger articles are clamped to 0x7FFFFFFF.
    ad_length = size > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(size);
    const std::string path = ArticleFilePath(group, nr);
    AutoDecodeFile(path.c_str(), f);
    cclose(f);
    ++done;
  }
  return done;
}
