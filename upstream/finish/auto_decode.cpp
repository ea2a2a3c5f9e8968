// Decoding fetched and stored articles into "files/<group>".
#include "upstream/finish/auto_decode.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "decode/autodecode.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_files.h"
#include "store/groups.h"

namespace {

// A decode into the group's folder below the files folder.
DecodeInput InputFor(const std::string& group) {
  DecodeInput input;
  input.ad_desdir = plat::JoinPath(plat::DirPath(plat::Dir::Files), group);
  return input;
}

}  // namespace

bool BinaryGroup(std::string_view group) {
  // A name part "binaries" (alt.binaries.x, a.b.binaries) marks a group of
  // binary posts.
  for (size_t at = 0; at <= group.size();) {
    size_t dot = group.find('.', at);
    if (dot == std::string_view::npos) dot = group.size();
    if (group.substr(at, dot - at) == "binaries") return true;
    at = dot + 1;
  }
  return false;
}

void DownloadDecode(const std::string& group, const std::string& file, std::string_view held) {
  const int n = GetGroupNumber(group);
  // Without own download options: autodecodeflag 1 decodes every group, 2
  // the binary groups only.
  const long wanted = (n && grp[n].grp_downopt) ? grp[n].grp_autodecode
                      : autodecodeflag == 2     ? long(BinaryGroup(group))
                                                : autodecodeflag;
  if (!wanted || !GroupNameSafe(group)) return;
  DecodeInput input = InputFor(group);
  input.ad_automatic = 1;
  DecodeReport report;
  if (held.empty()) {
    AutoDecodeFile(file.c_str(), nullptr, input, report);
  } else {
    input.ad_length = int64_t(held.size());
    Decoder decoder(input, report);
    decoder.Feed(held);
    decoder.Finish();
  }
  if (!report.ad_desname.empty()) print("Attachment: %s\r\n", report.ad_desname.c_str());
}

namespace {

std::string ReadArticle(const std::string& group, long nr) {
  long size = 0;
  FILE* f = OpenArticleFile(group, nr, size);
  if (!f) return {};
  std::string text(size_t(std::max(0L, size)), '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  cclose(f);
  return text;
}

// The first "=ybegin " line of an article: its part number (0 none, -1 no
// such line) and the name it gives.
struct YBegin {
  long part = -1;
  std::string name;
};
YBegin FirstYBegin(const std::string& text) {
  YBegin y;
  size_t at = text.compare(0, 8, "=ybegin ") == 0 ? 0 : text.find("\n=ybegin ");
  if (at == std::string::npos) return y;
  if (text[at] == '\n') ++at;
  std::string line = text.substr(at, text.find('\n', at) - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t name_at = line.find("name=");
  const std::string head = line.substr(0, name_at);
  const size_t part_at = head.find(" part=");
  y.part = part_at == std::string::npos ? 0 : std::atol(head.c_str() + part_at + 6);
  if (name_at != std::string::npos) y.name = line.substr(name_at + 5);
  return y;
}

// Article `nr` holds part 1 of a multipart yEnc post that ended early: the
// articles after it that hold parts 2, 3, ... of the same name are written
// behind it into one file and decoded from there (a failure of that is
// reported for them all). Returns the last article taken, 0 when none
// follows.
long DecodeJoined(const std::string& group, long nr, long to, RangeDecode& out) {
  std::string text = ReadArticle(group, nr);
  const YBegin head = FirstYBegin(text);
  if (head.part != 1 || nr >= to) return 0;
  const std::string path = plat::PathIn(plat::Dir::Temp, "decode.join");
  plat::RemoveFile(path);
  FILE* join = std::fopen(path.c_str(), "wbx");
  if (!join) {
    eprint("Decode: cannot create the file for the joined parts (%s)\r\n", path.c_str());
    return 0;
  }
  // One article at a time: a post of many large parts is not held whole.
  bool ok = std::fwrite(text.data(), 1, text.size(), join) == text.size();
  long last = nr;
  for (long k = nr + 1, want = 2; ok && k <= to; ++k, ++want) {
    const bool ended = !text.empty() && text.back() == '\n';
    text = ReadArticle(group, k);
    YBegin y = FirstYBegin(text);
    if (y.part != want || y.name != head.name) break;
    if (!ended) ok = std::fwrite("\r\n", 1, 2, join) == 2;
    ok = ok && std::fwrite(text.data(), 1, text.size(), join) == text.size();
    last = k;
  }
  ok = std::fclose(join) == 0 && ok;
  if (!ok || last == nr) {
    if (!ok) eprint("Decode: cannot write the joined parts (%s)\r\n", path.c_str());
    plat::RemoveFile(path);
    return 0;
  }
  print("Decode: articles %ld-%ld of (%s) taken as the parts of %s\r\n", nr, last, group.c_str(), head.name.c_str());
  DecodeReport rep;
  int r = AutoDecodeFile(path.c_str(), nullptr, InputFor(group), rep);
  plat::RemoveFile(path);
  out.articles += last - nr + 1;
  if (r != 0 || rep.failed || rep.files.empty()) {
    out.problems.push_back("articles " + std::to_string(nr) + "-" + std::to_string(last) + ": " +
                           (rep.failure.empty() ? std::string("no attachment found") : rep.failure));
    ++out.failed;
  }
  out.files.insert(out.files.end(), rep.files.begin(), rep.files.end());
  return last;
}

}  // namespace

bool DecodeStoredArticles(const std::string& group, long from, long to, RangeDecode& out) {
  if (!GetGroupNumber(group) || !GroupNameSafe(group)) return false;
  for (long nr = from; nr <= to; ++nr) {
    long size = 0;
    FILE* f = OpenArticleFile(group, nr, size);
    if (!f) continue;
    DecodeInput input = InputFor(group);
    input.ad_length = size;
    const std::string path = ArticleFilePath(group, nr);
    DecodeReport rep;
    AutoDecodeFile(path.c_str(), f, input, rep);
    cclose(f);
    if (rep.yenc_reason == 101 && nr < to) {
      if (long last = DecodeJoined(group, nr, to, out)) {
        nr = last;
        continue;
      }
    }
    ++out.articles;
    out.files.insert(out.files.end(), rep.files.begin(), rep.files.end());
    out.later_parts += rep.later_parts;
    if (rep.failed) {
      ++out.failed;
      out.problems.push_back("article " + std::to_string(nr) + ": " + rep.failure);
    }
  }
  return true;
}
