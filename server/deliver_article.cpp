// ARTICLE, HEAD, BODY, STAT, NEXT and LAST: finding an article by number in
// the caller's numbering or by message-id, and the ordering of articles that
// are known only by their header.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "conn/output.h"
#include "conn/slot_timers.h"
#include "conn/slots.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "server/access.h"
#include "server/deliver.h"
#include "server/post.h"
#include "store/article_door.h"
#include "store/article_files.h"
#include "store/article_record.h"
#include "store/articles.h"
#include "store/groups.h"
#include "store/overview_read.h"
#include "store/xover.h"
#include "upstream/bodies/queue.h"

namespace {

// Header lines looked at per step of NEXT and LAST.
constexpr long kStepBatch = 100;

void Reply(int slot, std::string_view text) { cOut(slot, cs[slot].sId, text); }

bool HasGroup(int slot) { return !cs[slot].sGroup.empty() && cs[slot].sGroup != "<>"; }

bool Orderer(int slot) { return (cs[slot].sPermission & (kPermApplied | kPermOrder)) == (kPermApplied | kPermOrder); }

// The group of an article record, 0 for the data base or an unknown code.
int RecordGroup(const ArticleRecord& rec) { return rec.group > 0 ? GroupByCode(rec.group) : 0; }

// The header lines of `group` from `first` to `last` as overview text.
std::string HeaderRange(const std::string& group, long first, long last) {
  std::string out;
  if (first <= last) XoverLocal(group, first, last, out);
  return out;
}

// Header only: ordered for a trusted caller, waited for in proxy mode, or
// refused.
// `missing` is the refusal for the request (430 by message-id, 423 by
// number). True when the connection waits for the article.
bool OrderArticle(int slot, const std::string& group, const std::string& msgid, long lines, const char* missing,
                  int type) {
  if (Orderer(slot)) {
    if (AddToDownloadFile(group, msgid) == 0) {
      print("(%d) Added to dld: %s - %s\r\n", slot, group.c_str(), msgid.c_str());
      Reply(slot, "261 article ordered\r\n");
      return false;
    }
  } else if (IsLocalProxy(slot)) {
    if (lines > 100000) lines -= 100000;
    if (OrderDownload(group, msgid, lines) == 0) {
      cs[slot].sArticleId = msgid;
      cs[slot].sMode2 = type;  // what the caller asked for: article, head or body
      SetMode(slot, kSlotWaitOrder, nullptr);
      cs[slot].sTimer = int(to_order_wait);  // the answer comes by then (ServerOrderWaitTimeout)
      if (aDsp) {
        print("Socket(%d) set to proxy mode\r\n", slot);
        print("OrderByMsgID(%s)[%s]\r\n", group.c_str(), msgid.c_str());
      }
      return true;  // the upstream engine answers when the download starts
    }
  }
  if (aDsp) print("[%d] Article-ID: Just header available: %s !\r\n", slot, msgid.c_str());
  Reply(slot, std::string(missing) + " (just header available)\r\n");
  return false;
}

// Unrestricted callers on this machine and in the LAN see every group.
bool SeesEveryGroup(int slot) { return !(cs[slot].sPermission & kPermRestricted) && IsLocalIp(slot); }

// True when the caller may see a data-base article, which names its groups
// only in its header: some group it names is allowed, or it names no group
// this server knows. `f` is positioned at the article's first byte and is
// left there.
bool BaseArticleAllowed(int slot, FILE* f) {
  if (SeesEveryGroup(slot)) return true;
  std::string head(kHeaderScanMax, '\0');
  off_t pos = ftello(f);
  head.resize(std::fread(head.data(), 1, head.size(), f));
  fseeko(f, pos, SEEK_SET);
  std::string gl = ScanHeader(head, "Newsgroups").value;
  bool known = false, allowed = false;
  size_t p = 0;
  while (p <= gl.size()) {
    size_t e = gl.find_first_of(", \t\r", p);
    if (e == std::string::npos) e = gl.size();
    if (int g = e > p ? GetGroupNumber(std::string_view(gl).substr(p, e - p)) : 0) {
      known = true;
      allowed = allowed || GroupAllowed(slot, g);
    }
    p = e + 1;
  }
  return allowed || !known;
}

// Sends the stored article of `msgid` (record already found).
bool SendStored(int slot, const std::string& msgid, const std::string& group, int type, long number, bool check) {
  StoredArticle a;
  if (OpenStoredArticle(msgid, group, a) != 0) return false;
  if (check && !BaseArticleAllowed(slot, a.file)) {
    Reply(slot, "430 no such article\r\n");
    return true;
  }
  long length = a.length;
  SendArticleStream(slot, a.Release(), length, type, number, msgid, group);
  return true;
}

// An article that is not on disk: expired, cancelled, or only its header is
// known and it is ordered.
bool NotStored(int slot, const ArticleRecord& rec, const std::string& group, const std::string& msgid, long lines,
               const char* missing, int type) {
  if (rec.status & kStExpired) {
    Reply(slot, std::string(missing) + " (msg expired)\r\n");
    return false;
  }
  if (rec.status & kStCancelled) {
    Reply(slot, std::string(missing) + "\r\n");
    return false;
  }
  return OrderArticle(slot, group, msgid, lines, missing, type);
}

constexpr char kNoSuchId[] = "430 no such article";
constexpr char kNoSuchNumber[] = "423 no such article number";

void SendArticleById(int slot, std::string msgid, int type) {
  if (aDsp) print("SendArticleById(%s)\r\n", msgid.c_str());
  if (!MsgIdStorable(msgid)) {
    Reply(slot, "430 no such article (msgid not found in index)\r\n");
    return;
  }
  ArticleRecord rec;
  int f = ArticleFind(msgid, rec);
  if (f < 0) {
    Reply(slot, "430 no such article (index not found)\r\n");
    return;
  }
  if (f == 0) {
    Reply(slot, "430 no such article (msgid not found in index)\r\n");
    return;
  }
  int g = RecordGroup(rec);
  if (g && !GroupAllowed(slot, g)) {
    Reply(slot, "430 no such article\r\n");
    return;
  }
  cs[slot].sArticleId = msgid;
  cs[slot].sArticleNumber = 0;
  std::string group = g ? grp[g].grp_name : (HasGroup(slot) ? cs[slot].sGroup : std::string());
  if ((rec.status & (kStBase | kStFile)) && !(rec.status & kStExpired) && Orderer(slot)) {
    Reply(slot, rec.status & kStBase ? "262 article already available in database\r\n"
                                     : "262 article file already available\r\n");
    return;
  }
  if (ArticleOnDisk(rec.status) && SendStored(slot, msgid, group, type, 0, g == 0)) return;
  NotStored(slot, rec, group, msgid, 10000, kNoSuchId, type);
}

// True when the article is being sent, or waited for from upstream.
bool SendArticleByNumber(int slot, long number, int type) {
  cs[slot].sArticleNumber = number;
  int g = GetGroupNumber(cs[slot].sGroup);
  if (g == 0) {
    Reply(slot, "411 no such group (" + NntpEcho(cs[slot].sGroup) + ")\r\n");
    return false;
  }
  const std::string group = grp[g].grp_name;
  std::string msgid;
  if (!IsLocalHeader(slot)) {
    StoredArticle a;
    int r = OpenStoredArticleByNumber(group, number, a, msgid);
    if (!msgid.empty()) cs[slot].sArticleId = msgid;
    if (r != 0) {
      print("Cannot send article: %ld (%s) Error:%d!\r\n", number, group.c_str(), errno);
      Reply(slot, std::string(kNoSuchNumber) + "\r\n");
      return false;
    }
    if (aDsp && a.in_base) print("SendArticleByNumber: via Database\r\n");
    long length = a.length;
    SendArticleStream(slot, a.Release(), length, type, number, msgid, group);
    return true;
  }
  long lines = 0;
  if (XmanGetMsgId(group, number, msgid, lines) != 0) {
    eprint("Cannot get internal article-id for local access (%ld)[%s]\r\n", number, group.c_str());
    Reply(slot, std::string(kNoSuchNumber) + " (internal index not found)\r\n");
    return false;
  }
  cs[slot].sArticleId = msgid;
  ArticleRecord rec;
  int f = ArticleFind(msgid, rec);
  if (aDsp) print("Result of TreeSearch (%s): $%08lx\r\n", msgid.c_str(), (unsigned long)rec.status);
  if (f < 0) {
    eprint("! Cannot open article-index: %s !\r\n", msgid.c_str());
    Reply(slot, std::string(kNoSuchNumber) + " (main-index tree not found)\r\n");
    return false;
  }
  if (f == 0) {
    Reply(slot, std::string(kNoSuchNumber) + " (msgid not found in index)\r\n");
    return false;
  }
  if (ArticleOnDisk(rec.status) && SendStored(slot, msgid, group, type, number, false)) return true;
  return NotStored(slot, rec, group, msgid, lines, kNoSuchNumber, type);
}

// The message-id of `number` in the caller's numbering; false when none.
bool IdOfNumber(int slot, const std::string& group, long number, std::string& id) {
  if (number <= 0) return false;
  if (!IsLocalHeader(slot)) return ArticleIdOfNumber(group, number, id) == 0;
  std::string text = HeaderRange(group, number, number);
  long n = 0;
  return ParseOverviewLine(text, n, id) && n == number;
}

// The number an ARTICLE, HEAD, BODY or STAT asks for (`arg` empty: the
// current article), checked against the selected group's marks in the
// caller's numbering; false when refused (the reply is sent).
bool RequestedNumber(int slot, std::string_view arg, long& number) {
  while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
  if (arg.empty()) {
    number = cs[slot].sPointer;
    if (number > 0) return true;
    Reply(slot, "420 no current article selected\r\n");
    return false;
  }
  if (!ParseArticleNumber(arg, number)) {
    Reply(slot, "501 Syntax error in article number\r\n");
    return false;
  }
  long low = 1, high = 0;
  if (int g = GetGroupNumber(cs[slot].sGroup))
    GroupMarks(slot, g, low, high);
  else
    return true;  // the unknown group is answered by the sender
  if (number < low || number > high || number <= 0) {
    Reply(slot, "423 no such article number\r\n");
    return false;
  }
  return true;
}

// True when `arg` asks for a message-id ("<" or ">" in it). A well-formed
// one is put in `id`; a malformed one is answered 501 and `id` left empty.
bool MsgIdRequested(int slot, std::string_view arg, std::string& id) {
  while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
  if (arg.find_first_of("<>") == std::string_view::npos) return false;
  if (MsgIdArgument(arg))
    id.assign(arg);
  else
    Reply(slot, "501 Syntax error in message-id\r\n");
  return true;
}

void Selected(int slot, long number, const std::string& id) {
  char reply[600];
  std::snprintf(reply, sizeof reply, "223 %ld %.500s article retrieved - request text seperatly\r\n", number,
                id.c_str());
  Reply(slot, reply);
}

}  // namespace

void NntpArticle(int slot, const NntpLine& l) {
  int type = l.word == "head" ? 1 : l.word == "body" ? 2 : 0;
  std::string arg(l.args), id;
  if (MsgIdRequested(slot, arg, id)) {
    if (!id.empty()) SendArticleById(slot, id, type);
    return;
  }
  if (!HasGroup(slot)) {
    Reply(slot, "412 no newsgroup selected\r\n");
    return;
  }
  long number;
  if (!RequestedNumber(slot, arg, number)) return;
  if (aDsp) print("SendByNumber(%ld)\r\n", number);
  // RFC 3977: only an article found becomes the current one.
  if (SendArticleByNumber(slot, number, type)) cs[slot].sPointer = number;
}

void NntpStat(int slot, const NntpLine& l) {
  std::string arg(l.args), id;
  if (MsgIdRequested(slot, arg, id)) {
    if (id.empty()) return;
    ArticleRecord rec;
    int f = MsgIdStorable(id) ? ArticleFind(id, rec) : -1;
    if (ioDsp) print("Incoming stat %s history entry: $%08lx\r\n", id.c_str(), (unsigned long)rec.status);
    int g = f > 0 ? RecordGroup(rec) : 0;
    bool allowed = g ? GroupAllowed(slot, g) : true;
    StoredArticle a;
    if (f > 0 && g == 0 && !SeesEveryGroup(slot) && ArticleOnDisk(rec.status) &&
        OpenStoredArticle(id, cs[slot].sGroup, a) == 0) {
      // Restrictions hold for data-base articles too.
      allowed = BaseArticleAllowed(slot, a.file);
    }
    if (f <= 0 || !ArticleOnDisk(rec.status) || (rec.status & kStCancelled) || !allowed) {
      Reply(slot, "430 no such article found \r\n");
      return;
    }
    // The current article stays as it is.
    Selected(slot, 0, id);
    return;
  }
  if (!HasGroup(slot)) {
    Reply(slot, "412 no newsgroup selected\r\n");
    return;
  }
  long number;
  if (!RequestedNumber(slot, arg, number)) return;
  if (!IdOfNumber(slot, cs[slot].sGroup, number, id)) {
    // RFC 3977: a current article that is gone is an invalid current number.
    Reply(slot, arg.empty() ? "420 current article number is invalid\r\n"
                            : "423 no such article number (" + std::to_string(number) + ")\r\n");
    return;
  }
  cs[slot].sPointer = number;
  if (aDsp) print("cs[%d].sPointer set to (%ld)\r\n", slot, number);
  Selected(slot, number, id);
}

void NntpNext(int slot, const NntpLine& l) {
  bool next = l.word == "next";
  if (cs[slot].sPointer <= 0 || !HasGroup(slot)) {
    Reply(slot, "420 no current article selected\r\n");
    return;
  }
  int g = GetGroupNumber(cs[slot].sGroup);
  if (g == 0) {
    Reply(slot, "412 no newsgroup selected\r\n");
    return;
  }
  const std::string group = grp[g].grp_name;
  long cur = cs[slot].sPointer, found = 0;
  std::string id;
  if (IsLocalHeader(slot)) {
    long lo = grp[g].grp_headmin, hi = grp[g].grp_headmax;
    if (next) {
      for (long a = std::max(cur + 1, lo); a <= hi && !found; a += kStepBatch) {
        std::string text = HeaderRange(group, a, std::min(hi, a + kStepBatch - 1));
        ParseOverviewLine(text, found, id);
      }
    } else {
      for (long e = std::min(cur - 1, hi); e >= lo && !found; e -= kStepBatch) {
        std::string text = HeaderRange(group, std::max(lo, e - kStepBatch + 1), e);
        // The last numbered line of the range.
        std::string_view rest(text);
        while (!rest.empty()) {
          size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
          long n = 0;
          std::string lid;
          if (ParseOverviewLine(line, n, lid)) {
            found = n;
            id = lid;
          }
        }
      }
    }
  } else {
    std::vector<ArticleIndexEntry> index;
    if (!ReadArticleIndex(group, index)) {
      Reply(slot, "421 no next article found here (" + group + ")(" + std::to_string(cur) + ")\r\n");
      return;
    }
    for (ArticleIndexEntry& e : index) {
      long n = e.number;
      if (n < grp[g].grp_min || n > grp[g].grp_max) continue;
      if (next ? (n > cur && (!found || n < found)) : (n < cur && n > found)) {
        found = n;
        id = std::move(e.msgid);
      }
    }
  }
  if (!found) {
    char reply[400];
    if (next)
      std::snprintf(reply, sizeof reply, "421 no next article in this group(%.200s)(max=%ld, current=%ld)\r\n",
                    group.c_str(), IsLocalHeader(slot) ? grp[g].grp_headmax : grp[g].grp_max, cur);
    else
      std::snprintf(reply, sizeof reply, "422 no previous article in this group(%.200s)\r\n", group.c_str());
    Reply(slot, reply);
    return;
  }
  cs[slot].sPointer = found;
  Selected(slot, found, id);
}

void ServerOrderWaitTimeout(int slot) {
  if (OrderWaitExpired(slot, cs[slot].sArticleId)) return;  // arriving: the transfer's own time-outs watch it
  print("(%d) Ordered article %s not delivered within %ld seconds; the order stays queued.\r\n", slot,
        cs[slot].sArticleId.c_str(), to_order_wait);
  Reply(slot, "430 no such article (not delivered in time - still ordered)\r\n");
  cs[slot].sMode2 = 0;
  SetMode(slot, kSlotReady, nullptr);
  NntpResume(slot);
}

void ServerPacedWrite(int slot) {
  switch (cs[slot].sMode) {
    case kSlotSendPaced:
    case kSlotSendBlocked:
      ArticleTransferStep(slot);
      return;
    case kSlotXover:
    case kSlotXoverIndex: {
      int r = NonBlockXover(slot);
      if (r == 0) return;
      if (r == 1) {
        if (iDsp) print("(%d) Sending Xover finished .\r\n", slot);
        Status(slot, "Xover:", "done.");
      } else {
        wprint("(%d) Sending of Xover aborted.\r\n", slot);
        Status(slot, "Xover:", "ERROR - aborted");
      }
      SetMode(slot, kSlotReady, nullptr);
      cs[slot].sTimer = 0;
      CalcClients();
      NntpResume(slot);
      return;
    }
    default:
      return;
  }
}

namespace {

void PacedSendTimeout(int s) {
  if (tDsp) {
    print("<s%d:%ld-b>", s, cs[s].sLength);
    print("\r\n----> Timer for SendingSocket (%d) timed out.\r\n", s);
  }
  Status(s, "Send Article:", (std::to_string(cs[s].sLength) + " bytes").c_str());
  ServerPacedWrite(s);
}

}  // namespace

void RegisterServerSlotTimers() {
  OnPacingTimeout(kSlotSendPaced, PacedSendTimeout);
  OnPacingTimeout(kSlotXover, ServerPacedWrite);
  OnPacingTimeout(kSlotPosting, PostingPaceTimeout);
  OnPacingTimeout(kSlotWaitOrder, ServerOrderWaitTimeout);
  OnPacingTimeout(kSlotReady, [](int) {});  // the ordered article came before the wait ran out
}
