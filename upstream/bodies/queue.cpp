// The order list of the body download queue: loading job files, choosing a
// connection's next order, success, fail-over to another host and the retry
// list, and the newsreaders' orders.
//
// Job lines are overview lines with an info block in front and the host and
// group behind ("+000000000<TAB>number<TAB>subject ... <TAB>host<TAB>group
// <TAB><RS>time"); list entries are "[group]", "{size lines}", "(date)" and
// the message-id, one per line. Every line ends in CR LF.
#include "upstream/bodies/queue.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "conn/output.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/overview_line.h"
#include "store/xover.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_internal.h"
#include "upstream/sessions/traffic.h"

// The order list. It is a std::list, so erase and splice leave the iterators to the other orders
// valid; the slot queues below hold such iterators.
std::list<getman2> gsroot;
// Kept equal to gsroot.size() by QueueOrder and Forget. QueueReset and DownloadCleanup set it to 0
// when the list is emptied.
long gsanz = 0;
// Figures of the current run. A run is finished when ds_msg equals ds_msg_done + ds_msg_fail, and
// the next QueueOrder then resets them through DownStatReset.
long ds_msg = 0, ds_msg_done = 0, ds_msg_fail = 0;
double ds_bytes = 0, ds_bytes_done = 0;
// Marked and missing counts build up across runs: DownStatReset and QueueReset leave them alone.
long ds_mark_anz = 0, ds_miss_anz = 0;
double ds_mark_bytes = 0, ds_miss_bytes = 0;

namespace {

using Order = std::list<getman2>::iterator;

// Orders per message-id, so duplicates are found without walking the list.
std::unordered_map<std::string, int> queued;
// The orders each slot fetches, oldest first: a connection may have several
// ARTICLE commands in flight, and their replies come in order.
std::deque<Order> slot_orders[kSlotArray];
// Start of the current run, set by DownStatReset. The summary and the time-left estimate measure
// from it.
time_t ds_start = 0;
// Set only around the DownloadStart call inside DownloadCleanup. While it is set, DownloadCleanup
// returns at once, so a cleanup reached during that call does nothing.
bool prio_restart = false;
bool summary_logged = false;  // the summary of the current run went to the log

// Longer lines are cut to this length before they are parsed.
constexpr size_t kLineMax = 8192;

// The order is no longer fetched by its slot.
void Unassign(Order o) {
  // Removes the first copy of this iterator from the deque of its slot. The caller must have
  // checked that gs_server is a valid slot.
  std::deque<Order>& d = slot_orders[o->gs_server];
  for (auto it = d.begin(); it != d.end(); ++it)
    if (*it == o) {
      d.erase(it);
      break;
    }
  o->gs_server = 0;
}

// Drops the order from its slot (when it has one), from the message-id count and from the list, in
// that order: after gsroot.erase the iterator is invalid. The count is normally 1, because
// QueueOrder refuses duplicates.
void Forget(Order o) {
  if (o->gs_server >= 1 && o->gs_server <= kMaxSlots) Unassign(o);
  auto q = queued.find(o->gs_msgid);
  if (q != queued.end() && --q->second <= 0) queued.erase(q);
  gsroot.erase(o);
  gsanz = long(gsroot.size());
}

// Gives the oldest order in flight on the slot. Replies come in the order the commands were sent,
// so the front order is the one the current reply answers.
bool SlotOrder(int slot, Order* o) {
  if (slot < 1 || slot > kMaxSlots || slot_orders[slot].empty()) return false;
  *o = slot_orders[slot].front();
  return true;
}

// "dd Mon yyyy hh:mm:ss GMT", the date of list entries.
std::string NowDate() {
  // UTC time: gmtime_r, not local time.
  char b[64];
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(b, sizeof b, "%d %b %Y %H:%M:%S GMT", &tm);
  return b;
}

// A job order (it has its overview line) goes back as that line. An order from a list goes back as
// a four-line list entry: group, size, today's date and message-id.
bool AppendMissing(const getman2& g) {
  std::string text;
  if (!g.gs_xover.empty()) {
    text = g.gs_xover + "\r\n";
  } else {
    char b[64];
    std::snprintf(b, sizeof b, "{%ld lines}\r\n", g.gs_len);
    text = "[" + g.gs_group + "]\r\n" + b + "(" + NowDate() + ")\r\n" + g.gs_msgid + "\r\n";
  }
  return plat::AppendFile(DownMissPath(), text);
}

// Local newsreaders waiting in proxy mode for this article hear it is not coming.
void TellWaitingReaders(const std::string& msgid) {
  // Every reader slot that waits for this message-id gets a 430 reply and goes back to the ready
  // mode.
  for (int r = 1; r <= kMaxSlots; ++r)
    if (cs[r].sUse > 0 && cs[r].sMode == kSlotWaitOrder && cs[r].sArticleId == msgid) {
      cOut(r, cs[r].sId, "430 no such article (no servers - cleanup) \r\n");
      SetMode(r, kSlotReady, nullptr);
    }
}

// The order goes to the retry list and leaves the queue: false when the
// list could not be written (the order stays).
bool ToMissing(Order o) {
  // The list is appended first, so a failed write leaves the order and all counters untouched.
  // Forget comes last because it invalidates o.
  if (!AppendMissing(*o)) return false;
  ++ds_msg_fail;
  ++ds_miss_anz;
  ds_miss_bytes += double(o->gs_len);
  TellWaitingReaders(o->gs_msgid);
  Forget(o);
  return true;
}

// A host in range that is in use, enabled, neither nobody nor hdonly, and a body source.
bool Usable(int n) {
  if (n < 1 || n > MAXHOST || n > kHostLimit) return false;
  const AHOST2& h = host[n];
  return h.mode != kHostFree && !h.disable && !h.nobody && !h.hdonly && BodySource(n);
}

// The download or order connection of host n, 0 when none.
int HostSlot(int n) {
  // Returns the first matching slot when a host has several.
  for (int s = 1; s <= kMaxSlots; ++s)
    if (AsSlotInUse(s) && cs[s].as_servernumber == n && (cs[s].sAction == kAsOrder || cs[s].sAction == kAsDownload)) return s;
  return 0;
}

// Another host ranks higher for this order (priority modes): the order is
// left for it.
bool LeftForBetterHost(const getman2& g, int me) {
  // In sequence mode, any usable lower-numbered host that has not tried the order wins. In byhost
  // mode, any of the first min(MAXHOST, 100) hosts with a lower prio value wins. Example: sequence
  // mode, me = 3, host 1 usable and untried: the order is skipped and host[1].prioflag goes up by
  // one, which DownloadCleanup later reads to restart host 1.
  if (!prio_sequence && !prio_byhost) return false;
  int limit = prio_sequence ? me : std::min(MAXHOST, 100) + 1;
  for (int n = 1; n < limit && n <= std::min(MAXHOST, 100); ++n) {
    if (n == me || !Usable(n) || g.gs_host[size_t(n)]) continue;
    if (prio_sequence || host[n].prio < host[me].prio) {
      ++host[n].prioflag;
      return true;
    }
  }
  return false;
}

// A local newsreader connected from this host's address waits for an
// article: two peers must not order each other's requests. A provider on
// this machine (a tunnel) shares its address with every local program, so
// a reader from there is not the provider.
bool ReaderOfHostWaits(int n) {
  // The reader's address is compared through IpToIps with the address string of the host.
  if (n < 1 || n > MAXHOST || host[n].ips.empty()) return false;
  if (host[n].mode == kHostUsenet && HostOnThisMachine(n)) return false;
  for (int r = 1; r <= kMaxSlots; ++r)
    if (cs[r].sUse > 0 && cs[r].sMode == kSlotWaitOrder && IpToIps(cs[r].sIP) == host[n].ips) return true;
  return false;
}

// Removes every trailing CR and LF, so CR LF, LF and bare CR endings all give the same line.
std::string StripLine(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  return std::string(l);
}

// Every run has ended: a run of more than one message gets its summary
// in the log once.
void LogSummary() {
  // A run of zero or one message gets no summary. The rate is guarded against an elapsed time of 0
  // seconds.
  if (summary_logged || ds_msg <= 1) return;
  summary_logged = true;
  const long elapsed = long(time(nullptr) - ds_start);
  print("+----- Download summary: -----\r\n");
  print("| Messages: %ld done, %ld failed (of %ld)\r\n", ds_msg_done, ds_msg_fail, ds_msg);
  print("| kBytes:   %.3f done (of %.3f expected)\r\n", ds_bytes_done / 1000.0, ds_bytes / 1000.0);
  print("| Time:     %ld s (%.3f kBytes/s)\r\n", elapsed, elapsed > 0 ? ds_bytes_done / 1000.0 / double(elapsed) : 0.0);
  print("+-----------------------------\r\n");
}

}  // namespace

// Keeps the previous file as file.old through a hard link and then renames copy over file, so file
// is replaced in one step by rename. Each failure is logged and the next step still runs; when the
// link fails, no .old backup is kept.
void RotateJobFile(const std::string& file, const std::string& copy) {
  std::string old = file + ".old";
  if (plat::FileExists(old) && plat::RemoveFile(old) != 0)
    print("Could not remove the old DownloadFile: (%s) [code:%d. Ignored.\r\n", old.c_str(), errno);
  if (link(file.c_str(), old.c_str()) != 0)
    wprint("Could not rename old DownloadFile: (%s)->(%s) [code:%d]. Ignored.\r\n", file.c_str(), old.c_str(), errno);
  if (std::rename(copy.c_str(), file.c_str()) != 0)
    print("Could not rename new DownloadFile: (%s)->(%s) [code:%d]. Ignored.\r\n", copy.c_str(), file.c_str(), errno);
}

// Calls each for every job line and every list message-id, and for every other unknown line as
// plain text. Group, size and date lines only change the running state. Returns false as soon as
// each returns false.
bool ForEachJobEntry(const std::string& text, const std::function<bool(const JobEntry&)>& each) {
  // A list entry's group and size hold for the message-ids that follow;
  // its date line belongs to the next message-id only.
  std::string group, size_line, date_line;
  long size = 0;
  XoverFields x;
  size_t at = 0;
  while (at < text.size()) {
    // A last line without LF runs to the end of the text.
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = StripLine(std::string_view(text).substr(at, lf - at));
    at = lf + 1;
    if (line.empty()) continue;
    if (line.size() > kLineMax) line.resize(kLineMax);
    JobEntry e;
    if (line[0] == '+') {
      // A line the scanner refuses (its message-id included) is illegal:
      // logged and skipped by the reader, never the end of the file.
      if (ScanXover(line, 1, x) != 0) {
        // The line is still handed on with its text, so the caller can log it.
        e.kind = JobEntry::kIllegal;
      } else if (x.sx_deleted) {
        e.kind = JobEntry::kDead;
      } else {
        e.kind = JobEntry::kJob;
        e.group = x.sx_ext2;
        e.msgid = x.sx_msgid;
        e.size = x.sx_size;
      }
      e.line = line;
      e.text = line + "\r\n";
    } else if (line[0] == '[') {
      size_t close = line.find(']');
      // Takes the text up to ']', or the rest of the line when there is none: "[alt.test]" gives
      // "alt.test".
      group = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      continue;
    } else if (line[0] == '{') {
      // atol reads the leading number after '{'. Up to two subtractions of 100000 follow: 250042
      // becomes 150042 and then 50042, while 350000 stops at 150000.
      size = std::atol(line.c_str() + 1);
      for (int i = 0; i < 2 && size > 100000; ++i) size -= 100000;
      size_line = line + "\r\n";
      continue;
    } else if (line[0] == '(') {
      date_line = line + "\r\n";
      continue;
    } else if (line[0] == '<' && MsgIdValid(line)) {
      e.kind = JobEntry::kList;
      e.group = group;
      e.msgid = line;
      e.size = size;
      // The entry is rebuilt with the current group, the last size line seen (it carries over to
      // later ids) and the date line, which applies to this id only and is cleared after it.
      e.text = "[" + group + "]\r\n" + size_line + date_line + line + "\r\n";
      date_line.clear();
    } else {
      e.line = line;
      e.text = line + "\r\n";
    }
    if (!each(e)) return false;
  }
  return true;
}

// The job file; the reduced copy goes next to it as "DownFile.txt.new".
std::string DownFilePath() { return plat::PathIn(plat::Dir::Data, "DownFile.txt"); }
std::string DownMissPath() { return plat::PathIn(plat::Dir::Data, "DownMiss.txt"); }
std::string HostJobPath(const std::string& host_name) {
  return plat::PathIn(plat::Dir::Temp, "DownFile-" + VolumeFileName(host_name) + ".txt");
}

// A Usenet host counts when its address is a nonzero dotted IPv4 address or its name contains a
// dot. A watch host always counts. A peer counts unless its name equals MyName, ignoring case.
bool BodySource(int n) {
  if (n < 1 || n > MAXHOST || n > kHostLimit) return false;
  const AHOST2& h = host[n];
  if (h.mode == kHostUsenet) return HostHasAddress(h.ips) || h.name.find('.') != std::string::npos;
  if (h.mode == kHostWatch) return true;
  if (h.mode == kHostPeer) return strcasecmp(h.name.c_str(), MyName) != 0;
  return false;
}

// True only for a dotted IPv4 address that inet_pton accepts and that is not 0.0.0.0.
bool HostHasAddress(const std::string& ips) {
  in_addr a;
  return inet_pton(AF_INET, ips.c_str(), &a) == 1 && a.s_addr != 0;
}

bool InQueue(const std::string& msgid) { return queued.count(msgid) != 0; }

// Returns false and changes nothing when the message-id is already queued. Example of the run
// reset: ds_msg = 5, done = 4, fail = 1 means the run is finished, so the figures are reset and
// this order starts a new run at ds_msg = 1.
bool QueueOrder(const std::string& group, const std::string& msgid, long len, const std::string& line, bool front) {
  if (InQueue(msgid)) return false;
  getman2 g;
  g.gs_len = len;
  g.gs_group = group;
  g.gs_msgid = msgid;
  g.gs_xover = line;
  if (front)
    gsroot.push_front(std::move(g));
  else
    gsroot.push_back(std::move(g));
  ++queued[msgid];
  gsanz = long(gsroot.size());
  // The first order after a finished run starts a new one (its figures and
  // its clock), whichever path it came by.
  if (ds_msg == ds_msg_done + ds_msg_fail) DownStatReset();
  ++ds_msg;
  ds_bytes += double(len);
  return true;
}

// Returns the number of orders added, 0 when neither the file nor its .new copy exists, and -1
// when the file cannot be read or an article lookup fails. Mode 2 only queues; any other mode also
// rewrites the file without the entries dropped here.
int ReadDownloadFile(const std::string& file, int mode) {
  print("Read Download file\r\n");
  print("ReadDownloadFile(%s)\r\n", file.c_str());
  if (!plat::FileExists(file)) {
    // A kill between writing the reduced copy and putting it in place
    // leaves only the copy.
    if (!plat::FileExists(file + ".new") || std::rename((file + ".new").c_str(), file.c_str()) != 0) {
      print("ReadDownloadFile(%s): File not found. Nothing to do.\r\n", file.c_str());
      return 0;
    }
  }
  std::string text;
  if (!plat::ReadFile(file, text)) {
    print("ReadDownloadFile(%s): Could not open the file.\r\n", file.c_str());
    return -1;
  }
  // When the queue was empty before this read, any id found already queued during the walk was
  // added by this same file, so the line is a duplicate and is left out of the copy. Otherwise the
  // order may have come from elsewhere, and the line is kept.
  const bool was_empty = gsroot.empty();
  std::string copy;
  // The reduced copy (write_copy) is written only when mode is not 2.
  bool write_copy = mode != 2;
  long added = 0, dups = 0;
  const bool walked = ForEachJobEntry(text, [&](const JobEntry& e) {
    switch (e.kind) {
      case JobEntry::kDead:
        return true;
      case JobEntry::kIllegal:
        print("Illegal line in Download-File skipped:\r\n");
        print("   %s\r\n", LogText(e.line).c_str());
        return true;
      case JobEntry::kJob:
        if (e.group.empty()) {
          print("ReadDownloadFile(): group(ext2) is null - ignored msg (%s)\r\n", e.msgid.c_str());
          return true;
        }
        break;
      case JobEntry::kList:
        break;
    }
    ArticleRecord rec;
    int found = ArticleFind(e.msgid, rec);
    if (found < 0) {
      eprint("ReadDownloadFile: Fatal error in TreeFind for MsgId ! Aborted!\r\n");
      return false;
    }
    // Articles already on disk are dropped here and are not copied, so they vanish from the
    // rewritten file.
    if (found == 1 && ArticleOnDisk(rec.status)) return true;
    if (e.kind == JobEntry::kJob) {
      if (InQueue(e.msgid)) {
        if (was_empty)
          ++dups;
        else
          copy += e.text;
        return true;
      }
      QueueOrder(e.group, e.msgid, e.size, e.line, false);
      copy += e.text;
      ++added;
      return true;
    }
    if (e.group.empty()) {
      print("ReadDownloadFile(): group is NULL - msg (%s) ignored\r\n", e.msgid.c_str());
      return true;
    }
    if (InQueue(e.msgid)) {
      ++dups;
      return true;
    }
    QueueOrder(e.group, e.msgid, e.size, "", false);
    // QueueOrder counted e.size once; this adds 61 times more. Size 100 thus counts as 6200
    // expected bytes, as MarkForDownload counts lines * 62, while gs_len stays 100.
    ds_bytes += double(e.size) * 62 - double(e.size);
    char b[64];
    std::snprintf(b, sizeof b, "{%ld}\r\n", e.size);
    // The copy rewrites the entry as group, "{size}" and message-id, without its date line.
    copy += "[" + e.group + "]\r\n" + b + e.msgid + "\r\n";
    ++added;
    return true;
  });
  // On a lookup failure no copy is written; the orders queued so far stay in the queue.
  if (!walked) return -1;
  print(" --> %ld messages added.\r\n", added);
  print("ReadDownloadFile(%s): %ld items added.\r\n", file.c_str(), added);
  if (write_copy) {
    std::string newfile = file + ".new";
    // The copy is written as .new and then put in place. A stop between these steps leaves only
    // .new, which the start of this function puts back.
    if (!plat::WriteFileAtomic(newfile, copy, 0644, true)) {
      print("ReadDownloadFile: Cannot create reduced file (%s). Skipped.\r\n", newfile.c_str());
    } else {
      RotateJobFile(file, newfile);
      if (dups) print("ReadDownloadFile(): %ld duplicates removed.\r\n", dups);
    }
  }
  return int(added);
}

// Skips orders that are already assigned, in another group, already tried by this host, or left
// for a better host. Returns {0, group, msgid, len} for the order it assigns, {-1, ...} on a
// lookup error, and an empty pick at the end of the list.
DownloadPick DownloadNext(int slot, const std::string* group) {
  const int me = cs[slot].as_servernumber;
  for (Order o = gsroot.begin(); o != gsroot.end();) {
    if (o->gs_server || (group && o->gs_group != *group) || (me >= 0 && me <= kHostLimit && o->gs_host[size_t(me)]) ||
        LeftForBetterHost(*o, me)) {
      ++o;
      continue;
    }
    // While a reader from this host's address waits, every order this host reaches is marked as
    // tried by it, so this host never picks it later.
    if (ReaderOfHostWaits(me)) {
      o->gs_host[size_t(me)] = true;
      ++o;
      continue;
    }
    ArticleRecord rec;
    int found = ArticleFind(o->gs_msgid, rec);
    if (found < 0) {
      eprint("DownloadNext: Fatal error in TreeFind for MsgId !\r\n");
      return {-1, {}, {}, 0};
    }
    // An order already on disk leaves the queue, and its message and bytes are taken back out of
    // the run's figures.
    if (found == 1 && ArticleOnDisk(rec.status)) {
      print("DownloadNext: Already received: %s. Skipped.\r\n", o->gs_msgid.c_str());
      ds_bytes -= double(o->gs_len);
      --ds_msg;
      Order next = std::next(o);
      Forget(o);
      o = next;
      continue;
    }
    if (found == 1 && (rec.status & kStCancelled))
      print("DownloadNext: Already Cancelled: %s. Download started.\r\n", o->gs_msgid.c_str());
    // The order is appended to the slot's deque, so the slot's replies match its orders oldest
    // first.
    o->gs_server = slot;
    if (me >= 0 && me <= kHostLimit) o->gs_host[size_t(me)] = true;
    slot_orders[slot].push_back(o);
    return {0, o->gs_group, o->gs_msgid, o->gs_len};
  }
  if (!group) print("DownloadNext: End of list reached.\r\n");
  return {};
}

// The same as DownloadNext with no group filter.
DownloadPick DownloadFirst(int slot) { return DownloadNext(slot); }

// Works on the slot's oldest order. A received value of -1 (as DownloadDone passes) counts gs_len
// instead.
void DownloadSuccess(int slot, long received) {
  Order o;
  if (!SlotOrder(slot, &o)) {
    print("DownloadSuccess: Could not find the message (list defective) (%s)\r\n", as[slot].as_msgid.c_str());
    return;
  }
  // The bytes that came, where known; the order's expected size (from its
  // header, or its line count) otherwise.
  const long bytes = received >= 0 ? received : o->gs_len;
  ds_bytes_done += double(bytes);
  ++ds_msg_done;
  print("Success: %ld bytes (now done: %.3f kBytes)\r\n", bytes, ds_bytes_done / 1000.0);
  Forget(o);
}

void DownloadDone(int slot) { DownloadSuccess(slot, -1); }

// Returns 1 only when the slot has no order, and 0 otherwise. The order leaves the slot but keeps
// this host marked in gs_host, so the search below skips it.
int DownloadFail(int slot, const std::string& msgid) {
  if (msgid.empty()) {
    print("DownloadFail(%d): No message id found - download was not started.\r\n", slot);
    return 0;
  }
  Order o;
  if (!SlotOrder(slot, &o)) {
    print("DownloadFail: Could not find the message (list defective) (%s)\r\n", msgid.c_str());
    return 1;
  }
  Unassign(o);
  int best = 0;
  // Without prio_byhost, the first untried usable host is taken; with it, the host with the lowest
  // prio value among them.
  for (int n = 1; n <= MAXHOST && n <= kHostLimit; ++n) {
    if (o->gs_host[size_t(n)] || !Usable(n)) continue;
    if (!best || (prio_byhost && host[n].prio < host[best].prio)) best = n;
    if (!prio_byhost) break;
  }
  if (best) {
    int s = HostSlot(best);
    // When the chosen host's connection is busy, or it has reached its connection limit, the order
    // stays queued and unassigned for a later pick.
    if (s && cs[s].asMode != kAsIdle) {
      print("Try other server(%d) still active (sock=%d,mode=%d-%d). Dont restart it.\r\n", best, cs[s].sId, cs[s].sMode,
            cs[s].asMode);
      return 0;
    }
    if (!s && MaxConn(best)) {
      print("DownloadFail(): Enough servers active. \r\n");
      return 0;
    }
    print("DownloadFail: Try other server (%d) (%s)\r\n", best, host[best].name.c_str());
    // A start that returns 0 leaves the order queued for that host.
    if (DownloadStart(best, 0) == 0) return 0;
  } else {
    print("DownloadFail: No other server to download from.\r\n");
  }
  // Copied now because ToMissing erases the order.
  std::string id = o->gs_msgid, group = o->gs_group;
  if (!ToMissing(o)) {
    eprint("Could not add missing article to retry-list (%s)\r\n", DownMissPath().c_str());
    return 0;
  }
  print("DownloadFail(%d): Message added to 'missing-list' (%s) %s\r\n", slot, id.c_str(), group.c_str());
  return 0;
}

// Runs in stages, and each stage can return early. Flagged priority hosts are restarted first.
// Next, the function waits while any order or download connection of an in-service host is still
// working, or while any host has body set. Only then does every remaining order go to the retry
// list and the run's summary go to the log.
void DownloadCleanup() {
  if (prio_restart) return;
  if (prio_byhost || prio_sequence) {
    for (int n = 1; n <= MAXHOST && n <= 100; ++n) {
      if (!Usable(n) || host[n].prioflag <= 0 || MaxConn(n)) continue;
      // The flag is cleared before the start. On failure the next flagged host is tried.
      int todo = host[n].prioflag;
      host[n].prioflag = 0;
      prio_restart = true;
      int rc = DownloadStart(n, 1);
      prio_restart = false;
      if (rc == 0) {
        print("DownloadCleanup: Restart host#%d (%s) - %d msgs todo.\r\n", n, host[n].name.c_str(), todo);
        return;
      }
      print("DownloadCleanup: Could not start prio waiting msgs!\r\n");
    }
  }
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (!AsSlotInUse(s) || (cs[s].sAction != kAsOrder && cs[s].sAction != kAsDownload)) continue;
    int n = cs[s].as_servernumber;
    bool in_service = n >= 1 && n <= MAXHOST && host[n].mode != kHostFree && !host[n].disable;
    if (in_service && cs[s].asMode != kAsIdle && cs[s].asMode != kAsConnFail) {
      print("DownloadCleanup: Still active hosts(sock=%d). Wait.\r\n", cs[s].sId);
      return;
    }
  }
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].body) {
      print("DownloadCleanup(): Other servers in the queue.\r\n");
      return;
    }
  while (!gsroot.empty()) {
    std::string id = gsroot.front().gs_msgid, group = gsroot.front().gs_group;
    // Stops at the first failed write; the orders left stay queued.
    if (!ToMissing(gsroot.begin())) {
      eprint("Cleanup: Could not add missing article to retry-list (%s)\r\n", DownMissPath().c_str());
      return;
    }
    print("Cleanup to 'missing-list' (%s) [%s]\r\n", id.c_str(), group.c_str());
  }
  if (gsanz != 0) print("DownloadCleanup: No messages in queue, but counter indicated some! Repaired.\r\n");
  gsanz = 0;
  queued.clear();
  LogSummary();
}

// Appends a made-up job line for a remote order, ending in RS and the Unix time, with a fixed
// 1000-byte size. Returns 1 when the file cannot be extended.
int AddToDownloadFile(const std::string& group, const std::string& msgid) {
  char b[64];
  std::snprintf(b, sizeof b, "%ld", long(time(nullptr)));
  std::string line = std::string(kHeadPrefix) + "\tremorder\tRemotely ordered\tAuthor\t" + NowDate() + "\t" + msgid +
                     "\t\t1000\t100\text1\t" + group + "\t\x1e" + b;
  if (!plat::AppendFile(DownFilePath(), line + "\r\n")) {
    eprint("AddToDownloadFile: Cannot extend Download File (%s) !\r\n", DownFilePath().c_str());
    return 1;
  }
  ++ds_mark_anz;
  ds_mark_bytes += 1000;
  return 0;
}

// Returns 2 for a header with fewer than seven tabs, 1 when the file cannot be extended or (with
// now set) the id is already queued after the line was written, and 0 otherwise. The first
// parameter is not used.
int AddToDownload(int, const std::string& group, const std::string& msgid, std::string_view header, int now) {
  std::string line;
  for (char c : header)
    if (c != '\r' && c != '\n') line += c == '\x1e' ? ' ' : c;
  // The first eight fields (number to line count) stay; the rest becomes
  // the reader's mark and the group.
  size_t p = 0;
  // Example: "1\ts\tf\td\t<i>\tr\t1234\t20\tx" keeps "1\ts\tf\td\t<i>\tr\t1234\t20", because p
  // stops after the eighth tab and then steps back over it. A header with exactly seven tabs is
  // kept whole.
  for (int tab = 1; tab <= 8; ++tab) {
    size_t t = line.find('\t', p);
    if (t == std::string::npos) {
      if (tab <= 7) {
        eprint("AddToDownload(): Header corrupt - missing tab#%d - skipped.\r\n", tab);
        return 2;
      }
      p = line.size();
      break;
    }
    p = t + 1;
  }
  if (p > 0 && p <= line.size() && line[p - 1] == '\t') --p;
  line.resize(p);
  long bytes = 0;  // the expected size of the article (field 7)
  {
    std::vector<std::string> f;
    size_t a = 0;
    for (size_t t; (t = line.find('\t', a)) != std::string::npos; a = t + 1) f.push_back(line.substr(a, t - a));
    f.push_back(line.substr(a));
    // The seventh field (index 6) is the size: 1234 in the example above.
    if (f.size() > 6) bytes = atol(f[6].c_str());
  }
  line += "\tMark\t" + group + "\t";
  char b[64];
  std::snprintf(b, sizeof b, "\x1e%ld\r\n", long(time(nullptr)));
  std::string text = std::string(kHeadPrefix) + "\t" + line + b;
  if (!plat::AppendFile(DownFilePath(), text)) {
    eprint("AddToDownload: Cannot extend Download File (%s) !\r\n", DownFilePath().c_str());
    return 1;
  }
  if (now) {
    if (InQueue(msgid)) {
      print("AddToDownload(%s) - message already in dld queue - ignored.\r\n", msgid.c_str());
      return 1;
    }
    // Queued at the front with the new line minus its CR LF, as the order's overview line.
    QueueOrder(group, msgid, bytes, text.substr(0, text.size() - 2), true);
    print("Added to download. Now %ld items with %.3f kB.\r\n", gsanz, double(ds_bytes) / 1000.0);
    return 0;
  }
  ++ds_mark_anz;
  ds_mark_bytes += double(bytes);
  return 0;
}

// Without now, the entry is appended to GetFile.txt in list-entry form, and the return is 1 when
// that append fails. With now, it returns 0.
int MarkForDownload(const std::string& group, const std::string& msgid, long lines, int now) {
  if (!now) {
    char b[64];
    std::snprintf(b, sizeof b, "{%ld lines}\r\n", lines);
    std::string entry = "[" + group + "]\r\n" + b + "(" + NowDate() + ")\r\n" + msgid + "\r\n";
    return plat::AppendFile(plat::PathIn(plat::Dir::Data, "GetFile.txt"), entry) ? 0 : 1;
  }
  // Already queued: it moves to the head so the reader waits least.
  if (!QueueOrder(group, msgid, lines * 62, "", true)) QueueToFront(msgid);
  return 0;
}

// Removes the message-id from both job files and from the unassigned orders in the queue. Returns
// 0 when it was found anywhere and 1 otherwise. Orders already on a connection stay.
int UndoDownload(const std::string& msgid) {
  bool found = false;
  auto strip = [&](const std::string& path, const char* what) {
    std::string text;
    if (!plat::ReadFile(path, text)) return;
    std::vector<std::string> keep;
    bool removed = false;
    for (const std::string& l : plat::SplitLines(text)) {
      // A list line equal to the message-id, or a job line holding it between tabs.
      bool hit = l == msgid || l.find("\t" + msgid + "\t") != std::string::npos;
      if (hit) {
        removed = true;
        // The list entry's lines before its message-id go with it.
        while (!keep.empty() && !keep.back().empty() && std::string("[{(").find(keep.back()[0]) != std::string::npos)
          keep.pop_back();
        continue;
      }
      keep.push_back(l);
    }
    if (!removed) return;
    std::string out;
    for (const std::string& l : keep) out += l + "\r\n";
    // A file is rewritten only when a line was removed from it.
    plat::WriteFileAtomic(path, out);
    print("%s", what);
    found = true;
  };
  strip(DownFilePath(), "Undo: Message removed from the GetFile.\r\n");
  strip(DownMissPath(), "Undo: Message removed from the MissFile.\r\n");
  for (Order o = gsroot.begin(); o != gsroot.end();) {
    Order next = std::next(o);
    if (o->gs_msgid == msgid && !o->gs_server) {
      Forget(o);
      found = true;
      print("Undo: Message removed from actual download queue. Now %ld items in queue.\r\n", gsanz);
    }
    o = next;
  }
  if (!found) print("UndoDownload(%s): Message was not found anywhere! Perhaps already done.\r\n", msgid.c_str());
  return found ? 0 : 1;
}

// Marked and missing counters are kept.
void DownStatReset() {
  ds_msg = ds_msg_done = ds_msg_fail = 0;
  ds_bytes = ds_bytes_done = 0;
  ds_start = time(nullptr);
  summary_logged = false;
}

// Time-left example: 10,000,000 bytes expected, 2,500,000 done in 100 s gives 7,500,000 × 100 /
// 2,500,000 = 300 s, shown as "0:05:00".
std::string DownloadStatus() {
  char b[256];
  std::string out;
  const bool running = ds_msg > ds_msg_done + ds_msg_fail;
  if (ds_msg == 0) {
    out = "Download messages:   idle";
  } else {
    // A finished run stays on show, as what it was.
    std::snprintf(b, sizeof b, "%.3f done (of %.3f kBytes)  [%ld of %ld msgs - %ld failed]", ds_bytes_done / 1000.0,
                  ds_bytes / 1000.0, ds_msg_done, ds_msg, ds_msg_fail);
    out = std::string(running ? "Download messages:   active... " : "Download messages:   idle, last run: ") + b;
    // The time left at the rate of the run so far.
    const double elapsed = double(time(nullptr) - ds_start);
    if (running && ds_bytes_done > 0 && elapsed > 0 && ds_bytes > ds_bytes_done) {
      long left = long((ds_bytes - ds_bytes_done) * elapsed / ds_bytes_done);
      std::snprintf(b, sizeof b, "\r\nTime left:           %ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
      out += b;
    }
  }
  std::snprintf(b, sizeof b, "\r\nMarked messages:     %ld (%.3f kBytes)\r\nMissing messages:    %ld (%.3f kBytes)",
                ds_mark_anz, ds_mark_bytes / 1000.0, ds_miss_anz, ds_miss_bytes / 1000.0);
  return out + b;
}

// Queues the order at the front (or moves it there) and returns what DownloadManager(1) returns.
int QueueOrderNow(const char* group, const char* msgid, long lines) {
  MarkForDownload(group, msgid, lines, 1);
  return DownloadManager(1);
}

// Only the orders go; the run figures and counters stay.
void QueueReset() {
  gsroot.clear();
  queued.clear();
  gsanz = 0;
  for (std::deque<Order>& d : slot_orders) d.clear();
}

// Only an unassigned order moves. splice keeps iterators valid, so the slot deques are not
// disturbed. Returns false when no such order exists.
bool QueueToFront(const std::string& msgid) {
  for (Order o = gsroot.begin(); o != gsroot.end(); ++o)
    if (o->gs_msgid == msgid && !o->gs_server) {
      gsroot.splice(gsroot.begin(), gsroot, o);
      return true;
    }
  return false;
}

// Returns true while a connection in use is working for this reader. Otherwise it returns false,
// after marking every host with an order or download connection as tried and starting the first
// untried usable host.
bool OrderWaitExpired(int reader, const std::string& msgid) {
  for (int s = 1; s <= kMaxSlots; ++s)
    if (as[s].as_proxy == reader && AsSlotInUse(s)) return true;
  Order o = std::find_if(gsroot.begin(), gsroot.end(), [&](const getman2& g) { return g.gs_msgid == msgid; });
  // An order asked for on a connection already is left to that connection's time-outs.
  if (o == gsroot.end() || o->gs_server) return false;
  for (int s = 1; s <= kMaxSlots; ++s) {
    int n = cs[s].as_servernumber;
    if (AsSlotInUse(s) && (cs[s].sAction == kAsOrder || cs[s].sAction == kAsDownload) && n >= 1 && n <= kHostLimit)
      o->gs_host[size_t(n)] = true;
  }
  for (int n = 1; n <= MAXHOST && n <= kHostLimit; ++n)
    if (!o->gs_host[size_t(n)] && Usable(n)) {
      print("Order (%s) not delivered in time: trying host %d (%s).\r\n", msgid.c_str(), n, host[n].name.c_str());
      DownloadStart(n, 1);
      break;
    }
  return false;
}

// The slot's oldest order goes to the back of its deque, so the next reply is matched to the order
// after it.
void DownloadRequeueLast(int slot) {
  if (slot < 1 || slot > kMaxSlots || slot_orders[slot].empty()) return;
  slot_orders[slot].push_back(slot_orders[slot].front());
  slot_orders[slot].pop_front();
}

// The slot's oldest order returns to the queue unassigned, with this host's tried mark cleared, so
// any host, this one included, can pick it again.
void DownloadRelease(int slot) {
  Order o;
  if (!SlotOrder(slot, &o)) return;
  Unassign(o);
  const int me = cs[slot].as_servernumber;
  if (me >= 0 && me <= kHostLimit) o->gs_host[size_t(me)] = false;
}
