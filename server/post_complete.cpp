// Completion of a received article: the missing header lines (Date,
// Message-ID, Path, Lines, X-Newsreader and the installation's [root] lines)
// are added, and the article is stored or, for a group with a moderation
// mailbox and no approval, filed there. Also the moderator's release.

#include <cstdio>
#include <cstring>
#include <string>

#include "conn/slots.h"
#include "core/clock.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/access.h"
#include "server/post.h"
#include "store/article_door.h"
#include "store/article_record.h"
#include "store/articles.h"
#include "store/groups.h"
#include "upstream/sessions/session.h"

// PostNewArticle sets this value, and Complete logs it after a successful store.
std::string add_msgid;

namespace {

// Approval counts only from callers trusted with it: this machine, the LAN
// and callers with the moderation right.
bool Trusted(int slot) { return slot == 0 || IsLocalIp(slot) || (cs[slot].sPermission & kPermModerate); }

// Records which header lines the article had. msgids counts the Message-ID lines so that more than
// one can be refused.
struct Seen {
  int msgids = 0;  // Message-ID lines
  bool date = false, msgid = false, lines = false, approved = false, newsreader = false, path = false;
  std::string old_path;
};

// Adds Date, Message-ID, Lines and X-Newsreader only when they are missing. Path is always written
// with this server in front: with MyName "host", MyDomain "lan" and an old Path "a!b", it gives
// "Path: host.lan!a!b".
void AddedHeader(int slot, const Seen& seen, long body_lines, std::string_view offered, std::string& out) {
  if (!seen.date) out += "Date: " + CreateNetDate() + "\r\n";
  if (!seen.msgid) {
    // An offered article keeps the id it was offered under, so that the
    // next offer of the same id finds it.
    add_msgid = offered.empty() ? CreateOwnMessageId() : std::string(offered);
    out += "Message-ID: " + add_msgid + "\r\n";
  }
  std::string self = std::string(MyName) + "." + MyDomain;
  out += "Path: " + self + "!" + (seen.path ? seen.old_path : std::string("not-for-mail")) + "\r\n";
  if (!seen.lines) out += "Lines: " + std::to_string(body_lines) + "\r\n";
  if (!seen.newsreader) out += "X-Newsreader: Orvalt\r\n";
  size_t count = 0;
  for (const std::string& h : root_headers) {
    // At most 20 configured [root] lines are added.
    if (++count > 20) break;
    // With a connection, NNTP-Posting-Host and X-Trace are filled from the caller. With slot 0
    // they are copied as configured.
    if (slot >= 1 && HeaderNameIs(h, "NNTP-Posting-Host")) {
      out += std::string("NNTP-Posting-Host: ") + IpToIps(cs[slot].sIP) + "\r\n";
    } else if (slot >= 1 && HeaderNameIs(h, "X-Trace")) {
      char t[300];
      std::snprintf(t, sizeof t, "X-Trace: %s %ld %ld\r\n", self.c_str(), GetSecTime(), long(int32_t(cs[slot].sIP)));
      out += t;
    } else {
      out += h + "\r\n";
    }
  }
  // The empty line ending the header is written here, because the article's own empty line is
  // skipped.
  out += "\r\n";
}

// Files the completed article in the group's mailbox folder.
int ToMailbox(const std::string& ok_file, const std::string& group) {
  std::string folder = group;
  // Dots become dashes for the folder name: "comp.misc" gives "comp-misc".
  for (char& c : folder)
    if (c == '.') c = '-';
  std::string dir = plat::PathIn(plat::Dir::Mail, folder);
  if (iDsp) print("Moving noin-approved post to mailbox (%s)\r\n", dir.c_str());
  if (!plat::MakeDirs(dir)) {
    eprint("Cannot create directory (%s) (code:%d)\r\n", dir.c_str(), errno);
    return kPostMailboxError;
  }
  long n = CreateNumber(dir, "!mailctr.txt", 0, 0);
  if (n < 0) {
    eprint("Cannot create a new number for the Email message (%s)(%ld)!\r\n", dir.c_str(), n);
    return kPostMailboxError;
  }
  char name[32];
  // Mailbox numbers are eight digits wide: 42 gives 00000042.in.
  std::snprintf(name, sizeof name, "%08ld.in", n);
  std::string target = plat::JoinPath(dir, name);
  if (plat::MoveNoReplace(ok_file, target) != 0) {
    eprint("Post: Could not move the message to the mailbox (%s)-->(%s)\r\n", ok_file.c_str(), target.c_str());
    return kPostFailed;
  }
  return kPostOk;
}

}  // namespace

int PostNewArticle(int slot, const char* file, std::string group, long body_lines, bool via_ihave,
                   std::string_view offered) {
  if (aDsp && via_ihave) print("PostNewArticle - via ihave.\r\n");
  // The id is cleared so that an early return does not leave an earlier article's id behind.
  add_msgid.clear();
  group = group.substr(0, group.find(','));
  int g = GetGroupNumber(group);
  if (g == 0) {
    eprint("Post to non exisiting newsgroup (%s)\r\n", group.c_str());
    return kPostNoGroup;
  }
  // Every posting is built into this one fixed file, overwriting it each time.
  std::string ok_file = plat::PathIn(plat::Dir::Server, "!postok.txt");
  if (aDsp) print("Write new desfile: (%s)\r\n", ok_file.c_str());
  FILE* des = copen(ok_file.c_str(), "wb");
  if (!des) {
    eprint("! Posting failed: Cant open des-file(%s) !\r\n", ok_file.c_str());
    return kPostNoGroup;
  }
  FILE* src = copen(file, "rb");
  if (!src) {
    cclose(des);
    eprint("! Posting failed: Cant open src-file(%s) !\r\n", file);
    return kPostNoGroup;
  }
  std::string out;
  bool write_ok = true;
  // The lambda writes once the buffer passes 4096 bytes, or whenever it is forced. A failure is
  // remembered and reported after the close.
  auto flush = [&](bool always) {
    if (!always && out.size() <= 4096) return;
    if (std::fwrite(out.data(), 1, out.size(), des) != out.size()) write_ok = false;
    out.clear();
  };
  Seen seen;
  bool in_header = true;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // Header lines are taken whole, whatever their length.
  while ((n = ::getline(&line, &cap, src)) > 0) {
    std::string_view l(line, size_t(n));
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (in_header) {
      if (l.empty()) {
        in_header = false;
        // A name containing "!mod!" needs an Approved line from a trusted caller. The refusal
        // comes before anything is stored, and the source is left for the caller to remove.
        if (group.find("!mod!") != std::string::npos && !(seen.approved && Trusted(slot))) {
          eprint("! Incoming message is not approved !\r\n");
          std::free(line);
          cclose(src);
          cclose(des);
          return kPostFailed;
        }
        // The added lines go before the end of the header.
        AddedHeader(slot, seen, body_lines, offered, out);
        flush(false);
        continue;
      }
      if (HeaderNameIs(l, "message-id")) {
        seen.msgid = true;
        ++seen.msgids;
        // When there are several Message-ID lines, the last value is kept, but the article is
        // refused below.
        add_msgid = std::string(HeaderLineValue(l));
      } else if (HeaderNameIs(l, "path")) {
        seen.path = true;
        seen.old_path = std::string(HeaderLineValue(l));
        // The old Path line is dropped, and AddedHeader writes it again behind this server's name.
        continue;
      } else if (HeaderNameIs(l, "lines")) {
        seen.lines = true;
      } else if (HeaderNameIs(l, "date")) {
        seen.date = true;
      } else if (HeaderNameIs(l, "approved")) {
        seen.approved = true;
      } else if (HeaderNameIs(l, "x-newsreader")) {
        seen.newsreader = true;
      }
    }
    out.append(l).append("\r\n");
    flush(false);
  }
  std::free(line);
  // A header without an empty line ends at the end of the file.
  if (in_header) AddedHeader(slot, seen, body_lines, offered, out);
  flush(true);
  cclose(src);
  // Errors that surface only on close also count as write failures.
  if (cclose(des) != 0) write_ok = false;
  if (!write_ok) {
    eprint("! Error in writing Msg-Des-File !\r\n");
    return kPostFailed;
  }
  if (seen.msgids > 1) {
    eprint("Post: Article with %d Message-ID lines refused (%s)\r\n", seen.msgids, add_msgid.c_str());
    return kPostBadId;
  }
  // An id made by AddedHeader is checked here as well.
  if (!MsgIdValid(add_msgid)) {
    eprint("Post: Invalid Message-ID refused (%s)\r\n", add_msgid.c_str());
    return kPostBadId;
  }
  if (!offered.empty() && add_msgid != offered) {
    eprint("Ihave: Message-ID of the article (%s) differs from the one offered (%s), refused\r\n", add_msgid.c_str(),
           std::string(offered).c_str());
    return kPostIdMismatch;
  }
  ArticleRecord rec;
  int found = ArticleFind(add_msgid, rec);
  if (found < 0) {
    eprint("Post: Cannot search the message-id index (%s)\r\n", add_msgid.c_str());
    return kPostIndexError;
  }
  // A record without these status bits does not count as a duplicate.
  if (found > 0 && (rec.status & (kStFile | kStBase | kStCancelled | kStExpired))) {
    print("Post: Duplicate Message-ID refused (%s)\r\n", add_msgid.c_str());
    return kPostDuplicate;
  }
  // The source is removed before storing. From here on the article exists only in ok_file.
  if (int e = plat::RemoveFile(file); e != 0) {
    eprint("! Removing original posted message failed (%s)!\r\n", file);
    return kPostNoGroup;
  }
  // An unapproved article for a group with a moderation mailbox is filed there instead of being
  // stored.
  if (grp[g].grp_modmail > 0 && !(seen.approved && Trusted(slot))) return ToMailbox(ok_file, grp[g].grp_name);
  int r = XmanPostArticle(grp[g].grp_name.c_str(), ok_file.c_str(), add_msgid);
  if (r != 0) {
    eprint("Post: Error in XManAddArticle(%s)[%s]\r\n", grp[g].grp_name.c_str(), add_msgid.c_str());
    return kPostFailed;
  }
  if (aDsp) print("Posting ok.\r\n");
  return kPostOk;
}

int AcceptArticle(const char* msgid) {
  std::string head;
  // Only the first kHeaderScanMax bytes are read. They are enough to scan the Subject.
  if (ReadStoredArticle(msgid, "grpname", kHeaderScanMax, head) != 0) return 1;
  std::string subject = ScanHeader(head, "Subject").value;
  print("AcceptArticle (%s\t%s)\r\n", msgid, subject.c_str());
  // A release goes to the multi feeds only.
  FeedArticle("<>", "srcname", msgid, FeedRoute{.feed_default = 0, .feed_flag = 1});
  return 0;
}
