// The asynchronous header methods on a logged-in download slot: the choice
// of the method, the overview per group and the message-id scan, the
// replies of states 801..807, the data of state 800, finished overview
// files, time-outs and closes, the status lines and the operator's runs.
// A high-water mark is written only once a group's data is complete, so an
// interrupted group is fetched again.
#include "upstream/headers/header_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/header_job.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/request.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_internal.h"

using namespace hdr;

// The wait timer handler is registered on the first call only.
void HeaderStart(int s) {
  static bool registered = false;
  if (!registered) {
    SetTimerHandler(kTimerHeaderWait, WaitPoll);
    registered = true;
  }
  int n = cs[s].as_servernumber;
  // flag_xover_active holds the host number of the synchronous run, or -1 for host 0. A start
  // while it is set, or while an analysis runs, idles this slot.
  if (flag_xover_active || xover_analysis_running) {
    wprint("Attempt to start Xover on Host#%d while still running on Host#%d. Skipped.\r\n", n, flag_xover_active);
    AsIdle(s, "AsIdle.");
    return;
  }
  flag_xover_active = n ? n : -1;
  Status(s, "Xover:", "started.");
  job[s] = Job{};
  const int jm = as[s].as_downmode;
  AHOST2* h = HostOf(s);
  bool peer = as[s].as_orvaltflag != 0;
  const int pass = PassMode(s);
  // The run goes synchronous through AutoMain for body passes, when fast headers are off, for
  // group list, current group or fetch-all jobs, for hosts marked noasync, and for peers that have
  // nolist or a quick job.
  bool sync = BodyPassMode(pass) || !flag_fastheader || (jm & (kJobGroupList | kJobCurrentGroup | kJobFetchAll)) ||
              (h && h->noasync) || (peer && h && h->nolist) || (peer && (jm & kJobQuick));
  if (!sync) {
    // The asynchronous paths go on through replies, so the flag is cleared at once.
    flag_xover_active = 0;
    if (jm & kJobRanges) {
      if (h) h->hdmode = kHdRanges;
      StartRangeFetch(s);
      return;
    }
    // Counters are reset so that NextXhdr's later choice of wait counts only this run's files.
    if (h) h->ctr_xhdr = h->ctr_range = h->ctr_xover = h->ctr_msg = 0;
    if (!peer) {
      // asModeHdr 0 means a scan by xhdr Message-ID (filler hosts) and 1 means overview.
      as[s].asModeHdr = h && h->filler ? 0 : 1;
      if (h) h->hdmode = kHdScan;
      StartXhdr(s);
    } else {
      if (h) h->hdmode = kHdPeerList;
      StartXoverList(s);
    }
    return;
  }
  aSetMode(s, kAsSyncXover, "Xover");
  int rc = AutoMain(s);
  flag_xover_active = 0;
  if (rc == 0 && (jm & kJobGroupList) && ValidHost(n)) ++host[n].lists_fetched;
  // Group and pass wishes hold for one run and are cleared whether it succeeded or not.
  if (ValidHost(n)) want_group[n].clear(), want_pass[n] = PassWish{};
  GroupDataWriteAll(1);
  // When the connection ended or changed mode during AutoMain, nothing more is done with the slot.
  if (cs[s].sUse <= 0 || cs[s].asMode != kAsSyncXover) return;  // the connection ended meanwhile
  if (rc != 0) {
    AsQuit(s);
    return;
  }
  if (jm & kJobGroupList) {
    std::string list = GroupListPath(cs[s].asHostName);
    if (!list.empty()) UpdateGroupList(list.c_str(), 4);
    Status(s, "Grouplist:", "done.");
  } else if ((jm & kJobBodies) && !xover_only && !BodyPassMode(pass)) {
    print("Download: Headers done. Now start bodies.\r\n");
    // With priorities the host's orders join the shared queue and the run
    // takes them as an order run; otherwise the run loads its own job file.
    if (prio_sequence || prio_byhost) {
      if (ValidHost(n)) ReadDownloadFile(HostJobPath(host[n].name), 1);
      cs[s].sAction = kAsOrder;
    }
    as[s].as_downmode = kJobBodies;
    BodyRunStart(s);
    return;
  } else {
    Status(s, BodyPassMode(pass) ? "Download:" : "Xover:", "done.");
  }
  AsIdle(s, "AsIdle.");
}

int StartXhdr(int s) {
  job[s].groups = HeaderGroups(HeaderGroupSource(s), s);
  job[s].next = 0;
  if (int n = cs[s].as_servernumber; ValidHost(n)) want_group[n].clear();
  NextXhdr(s, 0);
  return 0;
}

// how 1 follows finished xhdr data, how 3 follows a finished overview file, and how 0 moves on to
// the next group. After that it sends GROUP for the next usable group, or chooses wait or idle.
void NextXhdr(int s, int how) {
  AHOST2* h = HostOf(s);
  if (how == 1) {
    // When CloseWritten fails, the file is not renamed and no group follows.
    if (!CloseWritten(s)) return;
    std::string tmp = job[s].tmp;
    job[s].tmp.clear();
    // The last four characters are taken as ".tmp": "a.tmp" becomes "a.dat".
    std::string dat = tmp.substr(0, tmp.size() - 4) + ".dat";
    if (int e = plat::MoveNoReplace(tmp, dat); e != 0) {
      eprint("(%d) NextXhdr: Could not rename the xhdr.tmp file (%s) --> (%s) [code: %d]\r\n", s, tmp.c_str(),
             dat.c_str(), e);
    } else {
      ++timer_xhdr;
      if (h) ++h->ctr_xhdr;
      print("Update the hosts (%d) watermarks to:  [%lld -> %lld]\r\n", cs[s].as_servernumber,
            (long long)as[s].as_store_min_hd, (long long)as[s].as_store_max_hd);
      // Marks are stored only after the rename succeeds, so a failed rename brings the group back
      // next run.
      StoreMarks(s);
    }
  } else if (how == 3) {
    Queue(s, as[s].as_newsgroup);
  }
  if (stop_sucking) {
    print("(%d) NextXhdr aborted by users request\r\n", s);
    GoIdle(s, 5);
    return;
  }
  Job& j = job[s];
  while (j.next < j.groups.size()) {
    // j.next is advanced before the send, so the reply handlers carry on from the following group.
    const std::string g = j.groups[j.next++];
    if (!HeaderNameSafe(g) || GetGroupNumber(g) == 0) {
      print("Group (%s) no more in grouplist. Skipped.\r\n", g.c_str());
      continue;
    }
    as[s].as_newsgroup = g;
    if (h) h->hdmode = kHdScan;
    print(as[s].asModeHdr ? "(%d) Xover (%s)\r\n" : "(%d) Fast Scan (%s)\r\n", s, g.c_str());
    Send(s, "group " + g + "\r\n", kAsHdrGroup, "AX-GrpHdr");
    return;
  }
  print("(%d) XoverHDR: All groups checked. Idle now.\r\n", s);
  // In scan mode, waiting scan files lead to rwait for range fetching, and waiting orders lead to
  // mwait. Otherwise the slot goes idle.
  if (as[s].asModeHdr == 0) {
    if ((h && h->ctr_xhdr > 0) || RangeFilesWaiting(s)) {
      print("(%d) [%s] -> Goto RWAIT (mode: HDM_RANGES)\r\n", s, Name(s));
      Wait(s, kAsRwait, "Rwait", kHdRanges);
    } else if (h && h->ctr_msg > 0) {
      print("(%d) [%s] -> Goto MWAIT (mode: HDM_MSG)\r\n", s, Name(s));
      Wait(s, kAsMwait, "Mwait", kHdWaiting);
    } else {
      print("All HDRs fetched. Nothig todo. Disconnect now.\r\n");
      GoIdle(s, 5);
    }
  } else if (OverviewWaiting(s)) {
    print("(%d) [%s] -> Goto MWAIT - XOVER for analysis waiting.\r\n", s, Name(s));
    Wait(s, kAsMwait, "Mwait", kHdWaiting);
  } else {
    print("(%d) [%s] -> Goto IDLE - all XOVER are done.\r\n", s, Name(s));
    GoIdle(s, 5);
  }
}

namespace {

void GroupHeaderReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  const std::string& g = as[s].as_newsgroup;
  // 411 and 480 skip only this group. Any other code except 211 stops the slot.
  if (code == 411) {
    print("(%d) Download: Group not found (%s)!  Skip all msgs from this group.\r\n", s, g.c_str());
    NextXhdr(s, 0);
    return;
  }
  if (code == 480) {
    print("Download: 480 permission denied to access the group (%s). \r\n", g.c_str());
    print("(%d) [%s] Xhdr error: %s\r\n", s, Name(s), CutCr(line).c_str());
    NextXhdr(s, 0);
    return;
  }
  if (code != 211) {
    eprint("(%d) [%s] Xhdr error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("(%d) Download: Cant select group (211 missing) (%s) Answer:(%s)!\r\n", s, g.c_str(), CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  int64_t count, first, last;
  if (!ParseGroupReply(line, &count, &first, &last)) {
    eprint("GroupHeader(%d): Cannot evaluate low/high watermarks. Line was: %s\r\n", s, CutCr(line).c_str());
    Stop(s);
    return;
  }
  if (count <= 0) {
    print("Empty group  - anz is zero. skip.\r\n");
    NextXhdr(s, 0);
    return;
  }
  int64_t from, to;
  // The stored Low and High are per host and group.
  if (CalcRange(s, HighRead(cs[s].asHostName, "Low", g), HighRead(cs[s].asHostName, "High", g), first, last, &from, &to)) {
    print("(%d) No new headers (%s). Nothing todo. skip.\r\n", s, g.c_str());
    NextXhdr(s, 0);
    return;
  }
  as[s].as_min_hd = from, as[s].as_max_hd = to;
  // The stored high is the range's end, not the server's last, so a capped fetch leaves the rest
  // for the next run. With last 5000 and to 1200, the mark is 1200.
  as[s].as_store_min_hd = first, as[s].as_store_max_hd = to;
  BeginGroup(s);
  if (as[s].asModeHdr) {
    print("(%d) Overview (%s): [%lld-%lld] %lld\r\n", s, g.c_str(), (long long)from, (long long)to,
          (long long)(to - from + 1));
    Send(s, XoverCmd(s, "xover "), kAsHdrXover, "AX-Xover");
  } else {
    print("(%d) Fast Scan (%s): [%lld-%lld] %lld\r\n", s, g.c_str(), (long long)from, (long long)to,
          (long long)(to - from + 1));
    Send(s, XoverCmd(s, "xhdr Message-ID "), kAsHdrXhdr, "AX-xHdr");
  }
}

void XoverReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 224) {
    eprint("(%d) [%s] Xover fetch error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("Download: Cant fetch xovert. (224 missing) Answer:(%s)!\r\n", CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  std::string path = XoverFilePath(as[s].as_newsgroup, cs[s].asHostName);
  if (path.empty() || !OpenOut(s, TmpPath(path), "DownloadXover")) {
    Stop(s);
    return;
  }
  // analyse marks the tmp file as an overview that is queued for analysis once it is complete.
  job[s].analyse = 1;
  DataStart(s, kAsHdrXover, "AX-Xover");
}

void XhdrReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 221) {
    eprint("(%d) [%s] Xhdr error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("(%d) Download: Cant fetch xhdr from (%s). (221 missing) Answer:(%s)!\r\n", s, as[s].as_newsgroup.c_str(),
           CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  // A count is printed only for ranges of more than 101 numbers.
  if (as[s].as_max_hd - as[s].as_min_hd > 100)
    print("(%d) %lld xhdrs from [%s] for (%s)\r\n", s, (long long)(as[s].as_max_hd - as[s].as_min_hd + 1), Name(s),
          as[s].as_newsgroup.c_str());
  std::string base = ScanFileBase(cs[s].asHostName, as[s].as_newsgroup);
  if (base.empty() || !OpenOut(s, base + ".tmp", "DownloadXhdr")) {
    Stop(s);
    return;
  }
  DataStart(s, kAsHdrXhdr, "AX-xHdr");
}

}  // namespace

void HeaderReply(int s, const std::string& line) {
  switch (cs[s].asMode) {
    case kAsHdrList:
      ListReply(s, line);
      return;
    case kAsHdrPeerGroup:
      PeerGroupReply(s, line);
      return;
    case kAsHdrXover:
      XoverReply(s, line);
      return;
    case kAsHdrGroup:
      GroupHeaderReply(s, line);
      return;
    case kAsHdrXhdr:
      XhdrReply(s, line);
      return;
    case kAsHdrRangeGroup:
      RangeGroupReply(s, line);
      return;
    case kAsHdrRange:
      RangeXoverReply(s, line);
      return;
    default:
      print("(%d) Incoming data from waiting header connection ignored: (%s)\r\n", s, CutCr(line).c_str());
  }
}

void HeaderDataLine(int s, std::string_view line, bool line_end) {
  // A line may come in pieces. Only complete lines are counted, and mid_line records whether the
  // next piece continues one.
  if (line_end) ++as[s].hd_lines;
  Job& j = job[s];
  const bool starts = !j.mid_line;
  j.mid_line = !line_end;
  if (as[s].as_fullmode != kAsHdrList) {
    // A long line is judged by its first piece; its rest follows that.
    if (starts) j.skip_line = !j.reply.Take(line);
    if (j.reply.Flooded()) {
      j.reply.Report(s);
      Stop(s);
      return;
    }
    if (j.skip_line) return;
  }
  // After a failed write nothing more is written: the file is dropped at its end.
  if (!cs[s].asFile || as[s].as_file_error) return;
  if (fwrite_unlocked(line.data(), 1, line.size(), cs[s].asFile) != line.size() ||
      (line_end && fwrite_unlocked("\r\n", 1, 2, cs[s].asFile) != 2))
    as[s].as_file_error = errno ? errno : EIO;
}

void HeaderDataEnd(int s) {
  if (as[s].as_fullmode != kAsHdrList) job[s].reply.Report(s);
  switch (as[s].as_fullmode) {
    case kAsHdrList:
      if (!CloseWritten(s)) return;
      StartXover(s);
      return;
    case kAsHdrXover:
      print("Xover(%d): download done (%s).\r\n", s, as[s].as_newsgroup.c_str());
      // The peer path goes on with NextXover. Otherwise NextXhdr(s, 3) queues the group for
      // analysis, having already queued it in NextXoverDone.
      if (job[s].peer) {
        if (NextXoverDone(s, 1)) NextXover(s);
      } else {
        if (NextXoverDone(s, 0)) NextXhdr(s, 3);
      }
      return;
    case kAsHdrXhdr:
      print("XHDR(%d): download done (%s).\r\n", s, as[s].as_newsgroup.c_str());
      NextXhdr(s, 1);
      return;
    case kAsHdrRange:
      NextRangeFetch(s);
      return;
  }
}

// The return is false only when CloseWritten fails, and then the caller stops. An empty tmp name
// has nothing to rename.
bool NextXoverDone(int s, int analyse) {
  if (!CloseWritten(s)) return false;
  std::string tmp = job[s].tmp;
  job[s].tmp.clear();
  job[s].analyse = 0;
  if (tmp.empty()) return true;
  std::string final_path = FinalPath(tmp);
  if (int e = plat::MoveNoReplace(tmp, final_path); e != 0) {
    eprint("(%d) NextXoverDone: Cannot rename xov.tmp to xov (%s) -> (%s) [code:%d]\r\n", s, tmp.c_str(),
           final_path.c_str(), e);
    // A failed rename drops the data without storing marks, so the group is fetched again. It
    // still returns true so the run goes on.
    plat::RemoveFile(tmp);
    return true;
  }
  StoreMarks(s);
  if (analyse) Queue(s, as[s].as_newsgroup);
  return true;
}

void HeaderTimeout(int s) {
  print(cs[s].asMode >= kAsXwait ? "(%d) [#%d] [%s] Timeout in HEADER Wait (mode:%d) - Socket killed.\r\n"
                              : "(%d) [#%d] [%s] Timeout in HEADER Fetch (mode:%d) - Socket killed.\r\n",
        s, cs[s].sId, Name(s), cs[s].asMode);
  // Time-out and close both drop an unfinished tmp file and clear the host's header mode.
  DropTmp(s);
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
}

void HeaderClosed(int s) {
  DropTmp(s);
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
}

std::string HeaderStatus() {
  std::string out;
  long now = long(std::time(nullptr));
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (cs[s].sUse <= 0 || cs[s].sMode != kSlotUpstream) continue;
    if (!HeaderState(cs[s].asMode) && cs[s].asMode != kAsSyncXover) continue;
    // With 6000 lines in 20 s the rate is 300 lines/s. With 0 s it shows the line count itself.
    long secs = now - as[s].hd_started;
    char line[600];
    std::snprintf(line, sizeof line, "  Headers #%d %s %s [%lld-%lld]: %ld lines, %ld lines/s (state %d)\r\n", s,
                  cs[s].asHostName.c_str(), as[s].as_newsgroup.c_str(), (long long)as[s].as_min_hd,
                  (long long)as[s].as_max_hd, as[s].hd_lines, secs > 0 ? as[s].hd_lines / secs : as[s].hd_lines,
                  cs[s].asMode);
    out += line;
  }
  return out;
}

int HeaderRun(int n, const std::string& group, int jobs) {
  if (!ValidHost(n)) return 1;
  if (!group.empty() && !HeaderNameSafe(group)) {
    print("Header run: unsafe group name refused.\r\n");
    return 1;
  }
  // The wish holds for this run only: a run not started leaves the wish of
  // the one that runs as it was.
  std::string before = std::exchange(want_group[n], group);
  int rc = DownloadFromHostJob(n, jobs);
  if (rc != 0) want_group[n] = std::move(before);
  return rc;
}

int HeaderRequestRun(int n, const std::string& group, int jobs, int pass) {
  if (!ValidHost(n) || host[n].disable) return 1;
  if (!group.empty() && !HeaderNameSafe(group)) return 1;
  const AHOST2& h = host[n];
  // Peer and watch hosts, and names without a dot, connect by their ips field.
  bool by_address = h.mode == kHostPeer || h.mode == kHostWatch || h.name.find('.') == std::string::npos;
  int sock = -1;
  if (RequestOpen(by_address ? h.ips.c_str() : h.name.c_str(), h.port, &sock) != 0) return 1;
  want_group[n] = group;
  want_pass[n] = BodyPassMode(pass) ? PassWish{pass, sock} : PassWish{};
  AsRequest r;
  r.name = h.name;
  r.port = h.port;
  r.auth = h.auth;
  // Without auth, placeholder user and password are passed.
  r.user = h.auth ? h.user : "<nouser>";
  r.pass = h.auth ? h.pass : "<nopass>";
  r.host = n;
  r.downmode = jobs;
  r.sock = sock;
  int rc = AsStartRequest(r, kAsDownload);
  // On failure the pass wish is cleared and the socket closed. want_group stays as it was set.
  if (rc != 0) {
    want_pass[n] = PassWish{};
    RequestClose(sock);
  }
  return rc == 0 ? 0 : 1;
}

void HeaderPassForget(int s) {
  int n = cs[s].as_servernumber;
  // The pass wish is forgotten only when it belongs to this slot's socket, so another slot's wish
  // survives.
  if (ValidHost(n) && want_pass[n].mode && want_pass[n].sock == cs[s].sId) want_pass[n] = PassWish{};
}

void RegisterHeaderRuns() {
  SessionOwner o;
  o.start = HeaderStart;
  o.reply = HeaderReply;
  o.data_line = HeaderDataLine;
  o.data_end = HeaderDataEnd;
  o.closed = HeaderClosed;
  o.timeout = HeaderTimeout;
  o.forget = HeaderPassForget;
  SetSessionOwner(SessionJob::Headers, o);
}
