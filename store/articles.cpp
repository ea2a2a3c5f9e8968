// Storing fetched, posted and moved articles.
//
// "!index.txt" of a group: one line "%08ld,%s\r\n" (article number,
// message-id) per stored article, in storing order; a line starting with "*"
// is dead. "!xoverloc.txt": the article number followed by the article's
// overview line from its first tab on.
//
// Counters of a group go to disk in the one group-data write made for each
// stored article, taken before the article is moved into place: a number is
// never handed out twice, and a process killed after the store finds the
// count and byte total of every stored article. A store that fails
// afterwards takes grp_anz and grp_bytes back (grp_max keeps the number used).
#include "store/articles.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_door.h"
#include "store/article_files.h"
#include "store/article_record.h"
#include "store/base_data.h"
#include "store/groups.h"
#include "store/xover.h"
#include "store/xref.h"

int flag_nofeed = 0;

namespace {

ArticleStoredHook stored_hook = nullptr;
ArticleFeedHook feed_hook = nullptr;

void ArticleStored(const char* group, const char* msgid, long number) {
  if (stored_hook) stored_hook(group, msgid, number);
}

void FeedStoredArticle(const char* group, const char* source, const char* msgid, FeedRoute route) {
  if (feed_hook) feed_hook(group, source, msgid, route);
}

}  // namespace

void SetArticleHooks(ArticleStoredHook stored, ArticleFeedHook feed) {
  stored_hook = stored;
  feed_hook = feed;
}

namespace {

std::unordered_map<long, int> reco;  // group code -> group number

// Appends the index and overview lines of a stored article (steps shared by
// storing and moving). 0, -3 or -4.
int ExtendGroupFiles(int g, long number, std::string_view msgid, const std::string& xover, const char* who_index,
                     const char* who_xover) {
  if (!AppendArticleIndex(grp[g].grp_name, number, msgid)) {
    eprint("! %s: Cannot extend the index-file (%s)!\r\n", who_index, ArticleIndexPath(grp[g].grp_name).c_str());
    return -3;
  }
  size_t tab = xover.find('\t');
  if (tab == std::string::npos) {
    eprint("%s: Cannot find first tab in Xover line ! - Xover file not extended!\r\n", who_xover);
    eprint("%s", xover.c_str());
    return -4;
  }
  std::string line = std::to_string(number) + xover.substr(tab);
  if (line.empty() || line.back() != '\n') line += "\r\n";
  if (!AppendArticleOverview(grp[g].grp_name, line)) {
    eprint("! %s: Cannot extend the xover-file (%s)!\r\n", who_index, ArticleOverviewPath(grp[g].grp_name).c_str());
    return -3;
  }
  return 0;
}

// A store that failed after the counters were raised: the article is not
// there, so it is not counted (the number stays used).
void TakeBackCount(int g, long length) {
  grp[g].grp_anz -= 1;
  grp[g].grp_bytes -= double(length);
  grp[g].grp_dirty = 1;
  GroupDataWrite(g);
}

// The overview line without its line end, as the header filing takes it.
std::string_view Bare(const std::string& line) {
  std::string_view v(line);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Adds the overview line of `file` to `group` as a header from `server`.
int AddHeaderLine(const char* group, const char* file, const char* server, int extra_flags) {
  MsgXover x;
  int r = ReadMsgXover(file, x);
  if (r != 0) return r;
  return XmanAddNew(file, 2 | extra_flags, Bare(x.line), server, group);
}

}  // namespace

int CreateReco() {
  reco.clear();
  int dup = 0;
  for (int g = 1; g <= group_anz; ++g)
    if (!reco.emplace(grp[g].grp_code, g).second) ++dup;
  return dup;
}

int GroupByCode(long code) {
  auto it = reco.find(code);
  if (it != reco.end() && it->second <= group_anz && grp[it->second].grp_code == code) return it->second;
  CreateReco();  // the table moved since the map was built
  it = reco.find(code);
  return it == reco.end() ? 0 : it->second;
}

int XmanAddArticle(const char* group, const char* file, std::string_view msgid, std::string_view held) {
  std::string id(msgid);
  int g = GetGroupNumber(group);
  if (g == 0) {
    eprint("XmanAddArticle(%s): Newsgroup (%s) unknown. Article skipped!\r\n", id.c_str(), group);
    return 1;
  }
  if (!MsgIdStorable(id)) {
    eprint("XmanAddArticle(%s): Message-ID cannot be stored (empty or too long). Article skipped!\r\n", group);
    return -1;
  }
  ArticleRecord rec;
  for (int pass = 0;; ++pass) {
    int f = ArticleFind(id, rec);
    if (f < 0) {
      // A failed search is no proof of a duplicate: nothing is stored.
      eprint("XmanAddArticle(%s): Fatal TreeError(%ld)\r\n", id.c_str(), long(f));
      return -1;
    }
    if (rec.status & (kStFile | kStBase)) {
      print("XmanAddArticle(): Duplicate message ignored (%s)[%s]!\r\n", group, id.c_str());
      return 0;
    }
    if (rec.status & kStHeader) break;
    if (rec.status != 0) {
      eprint("XmanAddArticle(%s): Fatal TreeError(%ld)\r\n", id.c_str(), long(rec.status));
      return -1;
    }
    if (pass > 0) {
      eprint("XmanAddArticle(%s): Adding header again failed!\r\n", id.c_str());
      return -9;
    }
    print("Article-Header never downloaded (%s)[%s]. Add as new article!\r\n", group, id.c_str());
    int r = AddHeaderLine(group, file, "download", 0);
    if (r != 0 && r != 1) {
      // Still checked by the search above; a header that did not go in fails there.
    }
  }

  // A cross-post is stored in the group where its header was filed first.
  if (rec.group > 0 && rec.group != grp[g].grp_code) {
    int other = GroupByCode(rec.group);
    if (other)
      g = other;
    else
      wprint("Cant find group code ! Crosspost (tree:%d ---> file:%ld) [%s] Xpost ignored.!\r\n", int(rec.group),
             grp[g].grp_code, id.c_str());
  }

  // Newsreaders get this server's Xref; the rest of the article stays as it came.
  if (SetOwnXref(file, MyName, grp[g].grp_name, grp[g].grp_max + 1, held) != 0)
    wprint("AddArticle(%s)[%s]: Cannot set the own Xref line; the article keeps the one it came with.\r\n",
           grp[g].grp_name.c_str(), id.c_str());
  MsgXover x;
  int r = ReadMsgXover(file, x);
  if (r != 0) {
    eprint("DataNewArticle(): Cannot create Header info for the new message (%s) [%s]\r\n", file, id.c_str());
    return r;
  }
  const std::string& xover = x.line;
  long length = x.length;
  // A small article ReadMsgXover read whole is not read from its file again.
  std::string whole;
  if (length > 0 && x.text.size() == size_t(length)) whole.swap(x.text);

  long number = grp[g].grp_max + 1;
  grp[g].grp_max = number;
  grp[g].grp_anz += 1;
  grp[g].grp_bytes += double(length);
  grp[g].grp_dirty = 1;
  if (GroupDataWrite(g) != 0) {
    eprint("XmanAddArticle(): Stop now - WriteGroupList failed!\r\n");
    TakeBackCount(g, length);
    return -1;
  }

  if (grp[g].grp_base) {
    if (BaseNewArticle(file, g, number, id, xover, whole) != 0) {
      TakeBackCount(g, length);
      return -2;
    }
    if (int e = plat::RemoveFile(file); e != 0)
      eprint("AddArticle. Could not remove the source article (%s) [code:%d]\r\n", file, e);
  } else {
    std::string target = ArticleFilePath(grp[g].grp_name, number);
    if (int e = plat::MoveNoReplace(file, target); e != 0) {
      eprint("Move (%s)-->(%s) Error: %d\r\n", file, target.c_str(), e);
      eprint("AddArticle(%s)[%s]{%ld} could not move file to my dir\r\n", grp[g].grp_name.c_str(), id.c_str(), number);
      TakeBackCount(g, length);
      return -1;
    }
    rec.status |= kStFile;
    rec.number = int32_t(number);
    if (int step = ArticleWrite(id, rec); step != 0) {
      eprint(step == 1 ? "AddArticle() Update(1) MsgTree failed! (%s)[%s]\r\n"
                       : "AddArticle() Update(2) MsgTree failed! (%s)[%s]\r\n",
             grp[g].grp_name.c_str(), id.c_str());
      // The article stays where it can be found again by a repair.
      return -1;
    }
  }
  if (int e = ExtendGroupFiles(g, number, id, xover, "AddArticle", "XmanAddArticle"); e != 0) return e;
  ArticleStored(grp[g].grp_name.c_str(), id.c_str(), number);
  // A routed article goes to the multi feeds only.
  if (feed_routing && feed_anz > 0)
    FeedStoredArticle(grp[g].grp_name.c_str(), "incoming", id.c_str(), FeedRoute{.feed_default = 0, .feed_flag = 1});
  return 0;
}

int XmanPostArticle(const char* group, const char* file, std::string_view msgid) {
  std::string id(msgid);
  if (GetGroupNumber(group) == 0) return -1;
  // What would refuse the article is checked before its header is filed: a
  // header filed for an article that is then refused stays in the group's
  // overview and puts header and article numbers out of step.
  if (!MsgIdStorable(id)) {
    eprint("XmanPostArticle(%s): Message-ID cannot be stored (empty or too long). Article refused!\r\n", group);
    return -1;
  }
  MsgXover x;
  int r = ReadMsgXover(file, x);
  if (r != 0) {
    eprint("DataNewArticle(): Cannot create Header info for the new message (%s) [%s]\r\n", file, id.c_str());
    return r;
  }
  std::string_view own = x.msgid;
  while (!own.empty() && (own.back() == ' ' || own.back() == '\t')) own.remove_suffix(1);
  if (own != id) {
    eprint("XmanPostArticle(%s): Message-ID of the header (%s) is not the one to store [%s]. Article refused!\r\n",
           group, x.msgid.c_str(), id.c_str());
    return -9;
  }
  r = XmanAddNew(file, 2, Bare(x.line), "localhost", group);
  if (r != 0) return r;
  r = XmanAddArticle(group, file, id);
  if (r != 0) return r;
  if (!flag_nofeed) {
    long saved_routing = feed_routing, saved_anz = feed_anz;
    bool quiet = feed_routing > 0 && feed_default > 0 && feed_anz > 0;
    if (quiet) feed_routing = feed_anz = 0;
    FeedStoredArticle(group, file, id.c_str(), FeedRoute{.feed_default = feed_default, .feed_flag = 0});
    if (quiet) {
      feed_routing = saved_routing;
      feed_anz = saved_anz;
    }
  }
  return 0;
}

int XmanMoveArticle(const char* target, const char* file, std::string_view msgid, int in_base, const char* source) {
  std::string id(msgid);
  int g = GetGroupNumber(target);
  if (g == 0) {
    eprint("XmanMoveArticle(%s): Newsgroup (%s) unknown. Article skipped!\r\n", id.c_str(), target);
    return 1;
  }
  ArticleRecord rec;
  if (ArticleFind(id, rec) < 0) return -1;
  MsgXover x;
  long number = grp[g].grp_max + 1;
  if (in_base) {
    if (!(rec.status & kStBase)) {
      eprint("XmanMoveArticle(%s,%s): Cannot find the message in the msgtree ($%08lx)\r\n", source, target,
             (unsigned long)rec.status);
      return 1;
    }
    std::string bytes, tmp;
    int r = ReadStoredArticle(id, source, std::string::npos, bytes);
    if (r == 0) {
      tmp = plat::PathIn(
          plat::Dir::Temp,
          "move" + std::to_string(CreateNumber(plat::DirPath(plat::Dir::Temp), "!tempctr.dat", 0, 0)) + ".tmp");
      if (!plat::WriteFileAtomic(tmp, bytes, 0644, false)) r = -1;
    }
    if (r != 0 || ReadMsgXover(tmp.c_str(), x) != 0) {
      if (!tmp.empty()) plat::RemoveFile(tmp);
      eprint("XmanMoveArticle(%s,%s): Cannot retrieve headers for the article in database (%d)\r\n", source, target, r);
      return 1;
    }
    XmanAddNew(tmp.c_str(), 2 | 4, Bare(x.line), "move", target);
    plat::RemoveFile(tmp);
  } else {
    std::string to = ArticleFilePath(grp[g].grp_name, number);
    if (plat::FileExists(to)) {
      eprint("XmanMoveArticle(%s): Target article number (%ld) exists already in group (%s). REPAIR!\r\n", id.c_str(),
             number, target);
      return -11;
    }
    if (ReadMsgXover(file, x) != 0) return 1;
    XmanAddNew(file, 2 | 4, Bare(x.line), "move", target);
  }
  grp[g].grp_max = number;
  grp[g].grp_anz += 1;
  grp[g].grp_dirty = 1;
  if (GroupDataWrite(g) != 0) {
    eprint("XmanMoveArticle(): Stop now - Write Group Data failed!\r\n");
    return -1;
  }
  if (in_base) {
    ArticleRecord now;
    ArticleFind(id, now);
    now.status = kStBase | kStHeader;
    now.group = rec.group;
    now.number = rec.number;
    ArticleWrite(id, now);
  } else {
    std::string to = ArticleFilePath(grp[g].grp_name, number);
    if (int e = plat::MoveNoReplace(file, to); e != 0) {
      eprint("Move (%s)-->(%s) Error: %d\r\n", file, to.c_str(), e);
      eprint("MoveArticle(%s)[%s]{%ld} could not move file to target dir\r\n", target, id.c_str(), number);
      return -1;
    }
    ArticleRecord now;
    ArticleFind(id, now);
    now.status = kStFile | kStHeader;
    now.number = int32_t(number);
    now.group = int32_t(grp[g].grp_code);
    if (int step = ArticleWrite(id, now); step != 0) {
      static const char* const kFail[] = {"MoveArticle() Update(1) MsgTree failed! (%s)[%s]\r\n",
                                          "MoveArticle() Update(2) MsgTree failed! (%s)[%s]\r\n",
                                          "MoveArticle() Update(3) MsgTree failed! (%s)[%s]\r\n"};
      eprint(kFail[step - 1], target, id.c_str());
      return -1;
    }
  }
  if (int e = ExtendGroupFiles(g, number, id, x.line, "MoveArticle", "XmanMoveArticle"); e != 0) return e;
  ArticleStored(target, id.c_str(), number);
  return 0;
}
