// The peer method: the peer's group list (LIST), then GROUP and XOVER for
// every listed group that is wanted here.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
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
#include "upstream/headers/header_job.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

using namespace hdr;

namespace hdr {

// Takes the reply to the "list" that StartXoverList sends. Only 215 or 231 lets the list data
// begin. The lines then go into the host's peer list file, the same path that StartXover later
// reads. Any other code is kept in as_error and ends the run.
void ListReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 215 && code != 231) {
    eprint("(%d) [%s] Grouplist fetch error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("Download: Cant fetch grouplist. (215/231 missing) Answer:(%s)!\r\n", CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  std::string path = PeerListPath(cs[s].asHostName);
  // An empty list path gives no file. The run then stops the same way as a failed open.
  cs[s].asFile = path.empty() ? nullptr : copen(path.c_str(), "wb");
  if (!cs[s].asFile) {
    eprint("DownloadXover(%d - %s): Cannot create temporary file (%s) [code:%d]\r\n", s, Name(s), path.c_str(), errno);
    Stop(s);
    return;
  }
  cs[s].asFileName = path;
  DataStart(s, kAsHdrList, "AX-List");
}

// Takes the reply to the GROUP that NextXover sent. On 211 the XOVER asks for the range that
// NextXover left in as_min_hd..as_max_hd. On 411 or 480 only this group is skipped and the walk
// goes on.
void PeerGroupReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code == 211) {
    Send(s, XoverCmd(s, "xover "), kAsHdrXover, "AX-Xover");
  } else if (code == 411 || code == 480) {
    print("(%d) Download: Group not found (%s)!  Skip all msgs from this group.\r\n", s, as[s].as_newsgroup.c_str());
    NextXover(s);
  } else {
    eprint("(%d) [%s] Group select error: %s\r\n", s, Name(s), CutCr(line).c_str());
    as_error = code;
    Stop(s);
  }
}

}  // namespace hdr

// The peer flag is set on the slot's job before the LIST goes out.
void StartXoverList(int s) {
  job[s].peer = 1;
  Send(s, "list\r\n", kAsHdrList, "AX-List");
}

// Reads the whole saved list and restarts the walk at its first line. If the file is missing or
// unreadable, groups stays empty, so NextXover goes straight to removing the list and choosing
// between waiting and idle.
void StartXover(int s) {
  std::string path = PeerListPath(cs[s].asHostName), text;
  job[s].groups.clear();
  job[s].next = 0;
  if (!path.empty() && plat::ReadFile(path, text)) job[s].groups = plat::SplitLines(text);
  NextXover(s);
}

// Each call starts at most one group and then returns. j.next is advanced before any check, so the
// next call resumes after this line whether it was taken or skipped.
void NextXover(int s) {
  Job& j = job[s];
  const int n = cs[s].as_servernumber;
  AHOST2* h = HostOf(s);
  while (j.next < j.groups.size()) {
    const std::string line = j.groups[j.next++];
    size_t sp = line.find(' ');
    if (sp == std::string::npos) {
      print("(%d) NextXover: No space found.\r\n", s);
      print("NextXover(%d): Unexpected line in delivered (and skipped): %s\r\n", s, line.c_str());
      continue;
    }
    std::string g = line.substr(0, sp);
    int gn = HeaderNameSafe(g) ? GetGroupNumber(g) : 0;
    if (gn == 0) {
      print("NextXover(%d): Skip group (not subscribed here): %s\r\n", s, g.c_str());
      continue;
    }
    // The per-host group table is checked only when both indices are in bounds. Out-of-range
    // numbers let the group through.
    if (h && h->owngroups && n <= kHostGroupRows && gn < kHostGroupCols && !host_grp[n][gn]) {
      print("NextXover(%d): Skip group (not HostGrp download): %s\r\n", s, g.c_str());
      continue;
    }
    if (!grp[gn].grp_autoload) {
      print("NextXover(%d): Skip group (not Orvalt download): %s\r\n", s, g.c_str());
      continue;
    }
    long long hi = 0, lo = 0;
    // A LIST line carries the high number before the low one. For example, "a.b 120 100 y" gives
    // hi=120 and lo=100. A line with unreadable numbers, or with hi below lo, is skipped without a
    // log line.
    if (std::sscanf(line.c_str() + sp, "%lld %lld", &hi, &lo) != 2 || hi < lo) continue;
    as[s].as_newsgroup = g;
    int64_t stored = HighRead(cs[s].asHostName, "High", g);
    int64_t from, to;
    // A negative stored high mark counts as 0. A true result from CalcRange skips the group.
    if (CalcRange(s, HighRead(cs[s].asHostName, "Low", g), stored < 0 ? 0 : stored, lo, hi, &from, &to)) continue;
    print("NextXover(%d)[%s]: Fetching [%lld->%lld] (%lld new)\r\n", s, g.c_str(), (long long)from, (long long)to,
          (long long)(to - from + 1));
    as[s].as_min_hd = from, as[s].as_max_hd = to;
    // The store marks run from the server's low number to the end of this fetch, not from its
    // start.
    as[s].as_store_min_hd = lo, as[s].as_store_max_hd = to;
    BeginGroup(s);
    Send(s, "group " + g + "\r\n", kAsHdrPeerGroup, "AX-Group");
    return;
  }
  // Runs once the list is used up. The list file is removed, and a file that is already gone
  // (ENOENT) is not reported.
  std::string path = PeerListPath(cs[s].asHostName);
  if (!path.empty())
    if (int e = plat::RemoveFile(path); e != 0 && e != ENOENT)
      eprint("(%d) NextOver: Cannot delete done temporaray grplist file (%s) [code:%d]\r\n", s, path.c_str(), e);
  // Overview files still lying in queued groups send the slot to Mwait. Otherwise it goes idle
  // with a countdown of 10.
  if (OverviewWaiting(s)) {
    print("(%d) [%s] All xovers fetched. %d xovers to analyse. Switching to MWAIT.\r\n", s, Name(s),
          h ? h->ctr_xover : 0);
    Wait(s, kAsMwait, "Mwait", kHdWaiting);
  } else {
    Status(s, "asXover done.", "");
    GoIdle(s, 10);
  }
}
