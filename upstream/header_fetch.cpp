// The asynchronous header methods on a logged-in download slot: overview per
// group, message-id scan, range fetch from the analysis's range files, and
// the peer's group list with an overview per listed group. Commands run in
// states 801..807, the data in 800; finished files get their final names and
// are counted for the analysis. A high-water mark is written only once a
// group's data is complete, so an interrupted group is fetched again.
#include "upstream/header_fetch.h"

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
#include "upstream/hosts.h"
#include "upstream/request.h"
#include "upstream/session.h"

// The range asked of the peer (as_min_hd..as_max_hd, shown by XoverCmd and HeaderStatus) is kept
// apart from the marks StoreMarks writes once a file is finished: as_store_min_hd takes the
// group's first article from the reply, and as_store_max_hd takes the top of the range asked for.
int64_t as_min_hd[kSlotArray], as_max_hd[kSlotArray];
int64_t as_store_min_hd[kSlotArray], as_store_max_hd[kSlotArray];
// Per slot, 1 asks for the overview of each group ("xover") and 0 asks for a message-id scan
// ("xhdr Message-ID"). HeaderStart sets 0 for a filler host and 1 otherwise.
int asModeHdr[kSlotArray];
// Data lines ended since BeginGroup, and the time that count began; HeaderStatus divides the one
// by the seconds since the other.
long hd_lines[kSlotArray];
long hd_started[kSlotArray];

namespace {

// Polls the waiting states 810..812 once a second.
constexpr uintptr_t kTimerHeaderWait = 3190;
// The countdown put into sTimerAct after each command and on entering a wait state.
constexpr int kCmdTimeout = 300;

// The work of one slot's header run. HeaderStart resets it with Job{}. `next` indexes `groups` for
// the per-group and peer methods and `ranges` for the range fetch. For the peer method `groups`
// holds raw list lines ("name high low ..."), not bare names.
struct Job {
  int peer = 0;                     // the peer method
  std::vector<std::string> groups;  // per-group method, or the peer's list lines
  size_t next = 0;
  std::string tmp;                  // file being written (".tmp")
  std::vector<std::string> ranges;  // range fetch: the lines still to send
  std::string range_file;           // the range file being worked
  int analyse = 0;                  // the overview file goes to the analysis when done
};
Job job[kSlotArray];
// Write buffers of the overview files, kept for the slot's next file (the
// file may be closed anywhere, so they are never freed).
constexpr size_t kFileBuf = 1 << 16;
// Allocated the first time OpenOut runs for a slot and reused for each later file of that slot.
char* file_buf[kSlotArray];
// A group asked for by the operator for the next run on a host.
std::string want_group[kHostLimit + 1];

// Both limits are checked because want_group has only kHostLimit + 1 entries, while host numbers
// run up to MAXHOST.
bool ValidHost(int n) { return n >= 1 && n <= MAXHOST && n <= kHostLimit && host[n].mode != kHostFree; }
AHOST2* HostOf(int s) { return ValidHost(as_servernumber[s]) ? &host[as_servernumber[s]] : nullptr; }
const char* Name(int s) { return asHostName[s].c_str(); }

// Yields 0 when the first three characters are not all digits, so a short or garbled line matches
// no expected code and takes each handler's error branch. For example, "211 12 5 16 alt.x" gives
// 211.
int ReplyCode(const std::string& line) {
  if (line.size() < 3) return 0;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return 0;
  return std::atoi(line.substr(0, 3).c_str());
}

// "211 count first last group": false when the numbers are missing.
bool ParseGroupReply(const std::string& line, int64_t* count, int64_t* first, int64_t* last) {
  long long c = 0, f = 0, l = 0;
  if (std::sscanf(line.c_str(), "%*d %lld %lld %lld", &c, &f, &l) != 3) return false;
  *count = c, *first = f, *last = l;
  return true;
}

// When the write fails, the slot is idled and the state and timer are left alone; each caller
// returns right after Send, so a failed send ends the run there.
void Send(int s, const std::string& cmd, int state, const char* label) {
  if (asOut(s, cmd.c_str()) != 0) {
    eprint("General error. Socket(%d:%d) suspended.\r\n", s, sId[s]);
    AsIdle(s, "AsIdle.");
    return;
  }
  aSetMode(s, state, label);
  sTimerAct[s] = kCmdTimeout;
}

void CloseFile(int s) {
  if (asFile[s]) {
    cclose(asFile[s]);
    asFile[s] = nullptr;
  }
  asFileName[s].clear();
}

// Drops an unfinished file: nothing half-written is left for the analysis.
void DropTmp(int s) {
  CloseFile(s);
  if (!job[s].tmp.empty()) plat::RemoveFile(job[s].tmp);
  job[s].tmp.clear();
}

// Ends the run on a reply failure (event 8).
void Stop(int s) {
  DropTmp(s);
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
  AsAction(s, sId[s], kEvStop);
}

// Creates the parent folder (the part before the last '/') and opens the file for writing. It
// records the name in job.tmp so that DropTmp, NextXhdr and NextXoverDone can find it later, and
// writes the "Server:" and "Newsgroup:" lines ahead of the data. On failure asFile stays null and
// false is returned.
bool OpenOut(int s, const std::string& tmp, const char* who) {
  plat::MakeDirs(tmp.substr(0, tmp.rfind('/')));
  asFile[s] = copen(tmp.c_str(), "wb");
  if (!asFile[s]) {
    eprint("%s(%d - %s): Cannot create temporary file (%s) [code:%d]\r\n", who, s, Name(s), tmp.c_str(), errno);
    return false;
  }
  asFileName[s] = tmp;
  job[s].tmp = tmp;
  // Overview data comes in hundreds of megabytes: large writes, as for articles.
  if (!file_buf[s]) file_buf[s] = new char[kFileBuf];
  std::setvbuf(asFile[s], file_buf[s], _IOFBF, kFileBuf);
  std::fprintf(asFile[s], "Server: %s\r\nNewsgroup: %s\r\n", Name(s), as_newsgroup[s].c_str());
  return true;
}

// The data of a multi-line reply begins: state 800 with the kind in as_fullmode.
void DataStart(int s, int kind, const char* label) {
  // HeaderDataEnd switches on as_fullmode, so the kind set here decides which finish runs when the
  // data ends.
  as_fullmode[s] = kind;
  aSetMode(s, 800, label);
  sTimerAct[s] = kCmdTimeout;
}

// TmpPath and FinalPath are inverse only for names made by TmpPath: FinalPath drops the last four
// characters, so "x/a.xov.tmp" becomes "x/a.xov".
std::string TmpPath(const std::string& final_path) { return final_path + ".tmp"; }
std::string FinalPath(const std::string& tmp) { return tmp.substr(0, tmp.size() - 4); }

// Counts a finished overview file of group g for the analysis.
void Queue(int s, const std::string& group) {
  int g = GetGroupNumber(group);
  if (g == 0) {
    print("(%d) NextXoverDone(): cannot get number for group (%s)\r\n", s, group.c_str());
    return;
  }
  if (stop_sucking) {
    print("(%d) NextXoverDone(): XoverAnalysis not started by users request.\r\n", s);
    return;
  }
  ++grp_newxover[g];
  ++timer_xover;
  if (AHOST2* h = HostOf(s)) ++h->ctr_xover;
}

// Looks for "<host>--*.xhdr.dat.range" in the temp folder. A host name that fails HeaderNameSafe
// is never put into the pattern and reads as "none waiting".
bool RangeFilesWaiting(int s) {
  if (!HeaderNameSafe(asHostName[s])) return false;
  return !plat::ScanDir(plat::DirPath(plat::Dir::Temp), asHostName[s] + "--*.xhdr.dat.range", plat::ScanKind::Files)
              .empty();
}

// Overview files of the host still lying in the groups queued for the analysis.
bool OverviewWaiting(int s) {
  AHOST2* h = HostOf(s);
  if (!h || h->ctr_xover <= 0) return false;
  for (int g = 1; g <= group_anz; ++g)
    if (grp_newxover[g] > 0 &&
        !plat::ScanDir(GroupDir(grp_name[g]), asHostName[s] + "-x*.xov", plat::ScanKind::Files).empty())
      return true;
  h->ctr_xover = 0;
  return false;
}

// The countdown left in sTimerAct after AsIdle sets how long the slot stays idle before its timer
// acts; callers pass 5 or 10.
void GoIdle(int s, int countdown) {
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
  AsIdle(s, "AsIdle.");
  sTimerAct[s] = countdown;
}

// Each entry into a waiting state re-arms the one-second poll; WaitPoll stops it only after a pass
// that finds no slot waiting.
void Wait(int s, int state, const char* label, int hdmode) {
  if (AHOST2* h = HostOf(s)) h->hdmode = hdmode;
  aSetMode(s, state, label);
  sTimerAct[s] = kCmdTimeout;
  plat::SetTimer(kTimerHeaderWait, 1000);
}

// Scans every upstream slot in use. In 810/811 a waiting range file starts a fetch; with none, and
// no message-id scan files left for the host (ctr_xhdr <= 0), the slot moves to 812 or goes idle.
// If ctr_xhdr is still above 0, the slot keeps waiting. In 812 the slot goes idle once no overview
// of the host is waiting.
void WaitPoll(uintptr_t) {
  bool any = false;
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (sUse[s] <= 0 || sMode[s] != kSlotUpstream) continue;
    switch (asMode[s]) {
      case 810:
      case 811:
        any = true;
        if (RangeFilesWaiting(s)) {
          StartRangeFetch(s);
        } else if (!HostOf(s) || HostOf(s)->ctr_xhdr <= 0) {
          if (OverviewWaiting(s))
            Wait(s, 812, "Mwait", kHdWaiting);
          else
            GoIdle(s, 10);
        }
        break;
      case 812:
        any = true;
        if (!OverviewWaiting(s)) GoIdle(s, 10);
        break;
    }
  }
  // A slot that left a waiting state during this pass still counts as found, so the timer runs one
  // more second before this line is reached.
  if (!any) plat::KillTimer(kTimerHeaderWait);
}

// The groups of a source: "*default" (automatic download), "*usenet", a file
// "*path" with one name a line, or one group.
}  // namespace

// Sources are handled in this order: "*default" takes the groups with automatic download,
// "*usenet" the usenet groups, any other "*" source a file of names, and a plain name that single
// group. An empty source gives an empty list.
std::vector<std::string> HeaderGroups(const std::string& source, int s) {
  std::vector<std::string> out;
  if (source == "*default" || source == "*usenet") {
    bool usenet = source == "*usenet";
    for (int g = 1; g <= group_anz; ++g)
      if (usenet ? grp_usenet[g] : grp_autoload[g]) out.push_back(grp_name[g]);
  } else if (!source.empty() && source[0] == '*') {
    // "*multi" is the jobs folder's list, a path names its file, a plain
    // name a file of the data folder.
    std::string name = source.substr(1), text;
    // For example, "*multi" reads groups.txt in the jobs folder, "*lists/a.txt" holds a separator
    // and is read as a path, and "*hosts.grp" is read from the data folder.
    std::string path = name == "multi"                                  ? plat::PathIn(plat::Dir::Jobs, "groups.txt")
                       : name.find_first_of("/\\") != std::string::npos ? plat::NativePath(name)
                                                                        : plat::PathIn(plat::Dir::Data, name);
    if (!plat::ReadFile(path, text)) {
      eprint("StartXhdr(%d)[%s]: Cannot find host-specific grouplist (%s)[code:%d]\r\n", s, Name(s), path.c_str(),
             errno);
      return out;
    }
    // Only the first word of each line is kept: "alt.test 6199 5000 y" gives "alt.test". Blank
    // lines are dropped.
    for (std::string& l : plat::SplitLines(text)) {
      if (size_t sp = l.find_first_of(" \t"); sp != std::string::npos) l.erase(sp);
      if (!l.empty()) out.push_back(l);
    }
  } else if (!source.empty()) {
    out.push_back(source);
  }
  return out;
}

// Precedence: the group the operator asked for on this host, then the quick-fetch list in the temp
// folder, then the host's own "gtx" group file (when owngroups and ini are both set), and last the
// automatic or usenet groups, chosen by as_orvaltflag.
std::string HeaderGroupSource(int s) {
  int n = as_servernumber[s];
  if (ValidHost(n) && !want_group[n].empty()) return want_group[n];
  if ((as_downmode[s] & kJobQuick) && HeaderNameSafe(asHostName[s])) {
    std::string list = plat::PathIn(plat::Dir::Temp, "act-" + asHostName[s] + ".grp.dat");
    print("Quick Fetch from list (%s)\r\n", list.c_str());
    return "*" + list;
  }
  const AHOST2* h = HostOf(s);
  if (h && h->owngroups && h->ini) return "*" + HostFilePath(n, "gtx");
  return as_orvaltflag[s] ? "*default" : "*usenet";
}

namespace {

// XOVER of the range kept in as_min_hd..as_max_hd.
std::string XoverCmd(int s, const char* verb) {
  return std::string(verb) + std::to_string(as_min_hd[s]) + "-" + std::to_string(as_max_hd[s]) + "\r\n";
}

// Called only after a finished file has got its final name, so a group whose data was cut off
// keeps its old marks and is fetched again.
void StoreMarks(int s) {
  HighWrite(asHostName[s], "Low", as_newsgroup[s], as_store_min_hd[s]);
  HighWrite(asHostName[s], "High", as_newsgroup[s], as_store_max_hd[s]);
}

void BeginGroup(int s) {
  hd_lines[s] = 0;
  hd_started[s] = long(std::time(nullptr));
}

}  // namespace

// Covers the command and data states 800..807 and the waiting states 810..812. The synchronous
// state 400 is not included, so HeaderStatus checks for it separately.
bool HeaderState(int m) { return (m >= 800 && m <= 807) || (m >= 810 && m <= 812); }

// The wait timer's handler is registered on the first call only. flag_xover_active lets one header
// run go at a time and holds the host number, or -1 for host 0.
void HeaderStart(int s) {
  static bool registered = false;
  if (!registered) {
    SetTimerHandler(kTimerHeaderWait, WaitPoll);
    registered = true;
  }
  int n = as_servernumber[s];
  if (flag_xover_active) {
    wprint("Attempt to start Xover on Host#%d while still running on Host#%d. Skipped.\r\n", n, flag_xover_active);
    AsIdle(s, "AsIdle.");
    return;
  }
  flag_xover_active = n ? n : -1;
  Status(s, "Xover:", "started.");
  job[s] = Job{};
  const int jm = as_downmode[s];
  AHOST2* h = HostOf(s);
  bool peer = as_orvaltflag[s] != 0;
  // The synchronous AutoMain path is taken when fast headers are off, when the job asks for the
  // group list, the current group or everything, when the host is marked noasync, or for a peer
  // with nolist or in a quick job.
  bool sync = !flag_fastheader || (jm & (kJobGroupList | kJobCurrentGroup | kJobFetchAll)) || (h && h->noasync) ||
              (peer && h && h->nolist) || (peer && (jm & kJobQuick));
  if (!sync) {
    // The asynchronous methods do not keep the flag, so a later start on another host is not
    // refused while this one runs in the background.
    flag_xover_active = 0;
    if (jm & kJobRanges) {
      if (h) h->hdmode = kHdRanges;
      StartRangeFetch(s);
      return;
    }
    // The per-host counters start from zero so that the waiting logic reads only this run's files.
    if (h) h->ctr_xhdr = h->ctr_range = h->ctr_xover = h->ctr_msg = 0;
    if (!peer) {
      asModeHdr[s] = h && h->filler ? 0 : 1;
      if (h) h->hdmode = kHdScan;
      StartXhdr(s);
    } else {
      if (h) h->hdmode = kHdPeerList;
      StartXoverList(s);
    }
    return;
  }
  // State 400 marks the slot while AutoMain blocks. Afterwards the run goes on only if the slot is
  // still in use and still in 400.
  aSetMode(s, 400, "Xover");
  int rc = AutoMain(s);
  flag_xover_active = 0;
  if (ValidHost(n)) want_group[n].clear();
  GroupDataWriteAll(1);
  if (sUse[s] <= 0 || asMode[s] != 400) return;  // the connection ended meanwhile
  if (rc != 0) {
    AsQuit(s);
    return;
  }
  if (jm & kJobGroupList) {
    std::string list = GroupListPath(asHostName[s]);
    if (!list.empty()) UpdateGroupList(list.c_str(), 4);
    Status(s, "Grouplist:", "done.");
  } else if ((jm & kJobBodies) && !xover_only) {
    print("Download: Headers done. Now start bodies.\r\n");
  } else {
    Status(s, "Xover:", "done.");
  }
  AsIdle(s, "AsIdle.");
}

// want_group is cleared as soon as the list is built, so the operator's group applies to one run
// only.
int StartXhdr(int s) {
  job[s].groups = HeaderGroups(HeaderGroupSource(s), s);
  job[s].next = 0;
  if (int n = as_servernumber[s]; ValidHost(n)) want_group[n].clear();
  NextXhdr(s, 0);
  return 0;
}

// `how` names what just finished: 1 is a message-id scan file, 3 is an overview that goes to the
// analysis, and 0 is nothing. The function then sends "group" for the next valid group, or picks a
// waiting state or idle once the list is done.
void NextXhdr(int s, int how) {
  AHOST2* h = HostOf(s);
  if (how == 1) {
    std::string tmp = job[s].tmp;
    CloseFile(s);
    job[s].tmp.clear();
    // For example, "alt.x.tmp" becomes "alt.x.dat". When the rename fails, nothing is counted and
    // no marks are stored, so the group is scanned again on a later run.
    std::string dat = tmp.substr(0, tmp.size() - 4) + ".dat";
    if (int e = plat::MoveNoReplace(tmp, dat); e != 0) {
      eprint("(%d) NextXhdr: Could not rename the xhdr.tmp file (%s) --> (%s) [code: %d]\r\n", s, tmp.c_str(),
             dat.c_str(), e);
    } else {
      ++timer_xhdr;
      if (h) ++h->ctr_xhdr;
      print("Update the hosts (%d) watermarks to:  [%lld -> %lld]\r\n", as_servernumber[s],
            (long long)as_store_min_hd[s], (long long)as_store_max_hd[s]);
      StoreMarks(s);
    }
  } else if (how == 3) {
    Queue(s, as_newsgroup[s]);
  }
  if (stop_sucking) {
    print("(%d) NextXhdr aborted by users request\r\n", s);
    GoIdle(s, 5);
    return;
  }
  Job& j = job[s];
  while (j.next < j.groups.size()) {
    const std::string g = j.groups[j.next++];
    // Names that are unsafe or no longer known are skipped without a command, and the loop goes on
    // to the next entry.
    if (!HeaderNameSafe(g) || GetGroupNumber(g) == 0) {
      print("Group (%s) no more in grouplist. Skipped.\r\n", g.c_str());
      continue;
    }
    as_newsgroup[s] = g;
    if (h) h->hdmode = kHdScan;
    print(asModeHdr[s] ? "(%d) Xover (%s)\r\n" : "(%d) Fast Scan (%s)\r\n", s, g.c_str());
    Send(s, "group " + g + "\r\n", 804, "AX-GrpHdr");
    return;
  }
  print("(%d) XoverHDR: All groups checked. Idle now.\r\n", s);
  // After a message-id scan the slot waits for range files (811) if scan files were made or range
  // files are already there, and otherwise for messages (812) if any are counted. After an
  // overview run it waits only while overviews of this host are queued.
  if (asModeHdr[s] == 0) {
    if ((h && h->ctr_xhdr > 0) || RangeFilesWaiting(s)) {
      print("(%d) [%s] -> Goto RWAIT (mode: HDM_RANGES)\r\n", s, Name(s));
      Wait(s, 811, "Rwait", kHdRanges);
    } else if (h && h->ctr_msg > 0) {
      print("(%d) [%s] -> Goto MWAIT (mode: HDM_MSG)\r\n", s, Name(s));
      Wait(s, 812, "Mwait", kHdWaiting);
    } else {
      print("All HDRs fetched. Nothig todo. Disconnect now.\r\n");
      GoIdle(s, 5);
    }
  } else if (OverviewWaiting(s)) {
    print("(%d) [%s] -> Goto MWAIT - XOVER for analysis waiting.\r\n", s, Name(s));
    Wait(s, 812, "Mwait", kHdWaiting);
  } else {
    print("(%d) [%s] -> Goto IDLE - all XOVER are done.\r\n", s, Name(s));
    GoIdle(s, 5);
  }
}

namespace {

// 411 and 480 skip the group and go to the next one. Any other reply that is not 211, and any 211
// line without the three numbers, stops the run. An empty group, or one where CalcRange reports
// nothing new, is skipped.
void GroupHeaderReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  const std::string& g = as_newsgroup[s];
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
  if (CalcRange(s, HighRead(asHostName[s], "Low", g), HighRead(asHostName[s], "High", g), first, last, &from, &to)) {
    print("(%d) No new headers (%s). Nothing todo. skip.\r\n", s, g.c_str());
    NextXhdr(s, 0);
    return;
  }
  as_min_hd[s] = from, as_max_hd[s] = to;
  // The low mark stored is the group's first article from the reply, not the start of the range
  // asked for.
  as_store_min_hd[s] = first, as_store_max_hd[s] = to;
  BeginGroup(s);
  if (asModeHdr[s]) {
    print("(%d) Overview (%s): [%lld-%lld] %lld\r\n", s, g.c_str(), (long long)from, (long long)to,
          (long long)(to - from + 1));
    Send(s, XoverCmd(s, "xover "), 803, "AX-Xover");
  } else {
    print("(%d) Fast Scan (%s): [%lld-%lld] %lld\r\n", s, g.c_str(), (long long)from, (long long)to,
          (long long)(to - from + 1));
    Send(s, XoverCmd(s, "xhdr Message-ID "), 805, "AX-xHdr");
  }
}

// State 803 serves as both the command state and the data kind. On 224 the overview's ".tmp" file
// is opened and flagged for the analysis, then the slot enters data state 800.
void XoverReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 224) {
    eprint("(%d) [%s] Xover fetch error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("Download: Cant fetch xovert. (224 missing) Answer:(%s)!\r\n", CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  std::string path = XoverFilePath(as_newsgroup[s], asHostName[s]);
  if (path.empty() || !OpenOut(s, TmpPath(path), "DownloadXover")) {
    Stop(s);
    return;
  }
  job[s].analyse = 1;
  DataStart(s, 803, "AX-Xover");
}

void XhdrReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 221) {
    eprint("(%d) [%s] Xhdr error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("(%d) Download: Cant fetch xhdr from (%s). (221 missing) Answer:(%s)!\r\n", s, as_newsgroup[s].c_str(),
           CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  // Only ranges wider than 100 articles are logged; as_max_hd - as_min_hd gives the width less
  // one.
  if (as_max_hd[s] - as_min_hd[s] > 100)
    print("(%d) %lld xhdrs from [%s] for (%s)\r\n", s, (long long)(as_max_hd[s] - as_min_hd[s] + 1), Name(s),
          as_newsgroup[s].c_str());
  std::string base = ScanFileBase(asHostName[s], as_newsgroup[s]);
  if (base.empty() || !OpenOut(s, base + ".tmp", "DownloadXhdr")) {
    Stop(s);
    return;
  }
  DataStart(s, 805, "AX-xHdr");
}

// ---- peer method ----

void ListReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 215 && code != 231) {
    eprint("(%d) [%s] Grouplist fetch error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("Download: Cant fetch grouplist. (215/231 missing) Answer:(%s)!\r\n", CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  std::string path = PeerListPath(asHostName[s]);
  asFile[s] = path.empty() ? nullptr : copen(path.c_str(), "wb");
  if (!asFile[s]) {
    eprint("DownloadXover(%d - %s): Cannot create temporary file (%s) [code:%d]\r\n", s, Name(s), path.c_str(), errno);
    Stop(s);
    return;
  }
  asFileName[s] = path;
  DataStart(s, 801, "AX-List");
}

// The range was already computed in NextXover before "group" was sent. On 211 the xover goes out,
// and XoverReply opens the file on its 224. A 411 or 480 moves on to the next listed group, and
// any other code stops the run.
void PeerGroupReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code == 211) {
    Send(s, XoverCmd(s, "xover "), 803, "AX-Xover");
  } else if (code == 411 || code == 480) {
    print("(%d) Download: Group not found (%s)!  Skip all msgs from this group.\r\n", s, as_newsgroup[s].c_str());
    NextXover(s);
  } else {
    eprint("(%d) [%s] Group select error: %s\r\n", s, Name(s), CutCr(line).c_str());
    as_error = code;
    Stop(s);
  }
}

// ---- range fetch ----

void RangeDone(int s);

// The ".xov.tmp" file was opened in StartRangeFetch before "group" was sent, so 211 goes straight
// to the first range line.
void RangeGroupReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code == 211) {
    NextRangeFetch(s);
    return;
  }
  if (code == 411 || code == 480) {
    // The group cannot be had here: park its ranges and go on, rather than
    // waiting in this state for the time-out.
    print("(%d) [%s] Range fetch: group (%s) refused [%d]. Skipped.\r\n", s, Name(s), as_newsgroup[s].c_str(), code);
    DropTmp(s);
    // Any older ".skip" file is removed first because MoveNoReplace does not overwrite it. The
    // renamed file no longer matches the range pattern, so it is not taken again.
    std::string parked = job[s].range_file + ".skip";
    plat::RemoveFile(parked);
    plat::MoveNoReplace(job[s].range_file, parked);
    if (AHOST2* h = HostOf(s); h && h->ctr_range > 0) --h->ctr_range;
    job[s].ranges.clear();
    job[s].analyse = 0;
    RangeDone(s);
    return;
  }
  eprint("(%d) [%s] Group Selection error: %s\r\n", s, Name(s), CutCr(line).c_str());
  as_error = code;
  Stop(s);
}

// The output file is already open, so a 224 reply turns straight into data state 807.
void RangeXoverReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 224) {
    eprint("(%d) [%s] Range Xover error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("Download: Cant fetch range. (224 missing) Answer:(%s)!\r\n", CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  DataStart(s, 807, "AX-Range");
}

// After a range file: the next one, the wait for the analysis, or idle.
void RangeDone(int s) {
  AHOST2* h = HostOf(s);
  if (RangeFilesWaiting(s)) {
    print("(%d) [%s] Switching to XWAIT\r\n", s, Name(s));
    Wait(s, 810, "Xwait", kHdRanges);
  } else if (!OverviewWaiting(s)) {
    print("(%d) [%s] All ranges done. Switching to IDLE.\r\n", s, Name(s));
    GoIdle(s, 10);
  } else {
    if (h && h->ctr_msg > 0) {
      h->body = 1;
      print("RangeFetch: Start fetching messages.\r\n");
    }
    Wait(s, 812, "Mwait", kHdWaiting);
  }
}

}  // namespace

// States 801..807 each map to one reply handler. In any other state, such as the waits 810..812, a
// line from the peer is logged and dropped.
void HeaderReply(int s, const std::string& line) {
  switch (asMode[s]) {
    case 801:
      ListReply(s, line);
      return;
    case 802:
      PeerGroupReply(s, line);
      return;
    case 803:
      XoverReply(s, line);
      return;
    case 804:
      GroupHeaderReply(s, line);
      return;
    case 805:
      XhdrReply(s, line);
      return;
    case 806:
      RangeGroupReply(s, line);
      return;
    case 807:
      RangeXoverReply(s, line);
      return;
    default:
      print("(%d) Incoming data from waiting header connection ignored: (%s)\r\n", s, CutCr(line).c_str());
  }
}

// A line can arrive in pieces: only the piece with line_end counts a line and gets the CRLF. Lines
// are counted even when no file is open.
void HeaderDataLine(int s, std::string_view line, bool line_end) {
  if (line_end) ++hd_lines[s];
  if (!asFile[s]) return;
  fwrite_unlocked(line.data(), 1, line.size(), asFile[s]);
  if (line_end) fwrite_unlocked("\r\n", 1, 2, asFile[s]);
}

// In the range fetch, each range's data end sends the next range line, so one ".tmp" file collects
// the overview of every line in the range file.
void HeaderDataEnd(int s) {
  switch (as_fullmode[s]) {
    case 801:
      CloseFile(s);
      StartXover(s);
      return;
    case 803:
      print("Xover(%d): download done (%s).\r\n", s, as_newsgroup[s].c_str());
      // The peer method queues the overview in NextXoverDone. The per-group method queues it
      // through NextXhdr(s, 3) instead, which also sends the next group.
      if (job[s].peer) {
        NextXoverDone(s, 1);
        NextXover(s);
      } else {
        NextXoverDone(s, 0);
        NextXhdr(s, 3);
      }
      return;
    case 805:
      print("XHDR(%d): download done (%s).\r\n", s, as_newsgroup[s].c_str());
      NextXhdr(s, 1);
      return;
    case 807:
      NextRangeFetch(s);
      return;
  }
}

// Returns without doing anything when no ".tmp" is recorded. The marks are stored only after the
// rename succeeds; when it fails, the ".tmp" is removed and the group keeps its old marks.
void NextXoverDone(int s, int analyse) {
  std::string tmp = job[s].tmp;
  CloseFile(s);
  job[s].tmp.clear();
  job[s].analyse = 0;
  if (tmp.empty()) return;
  std::string final_path = FinalPath(tmp);
  if (int e = plat::MoveNoReplace(tmp, final_path); e != 0) {
    eprint("(%d) NextXoverDone: Cannot rename xov.tmp to xov (%s) -> (%s) [code:%d]\r\n", s, tmp.c_str(),
           final_path.c_str(), e);
    plat::RemoveFile(tmp);
    return;
  }
  StoreMarks(s);
  if (analyse) Queue(s, as_newsgroup[s]);
}

void StartXoverList(int s) {
  // Routes the end of each overview's data (state 803) to NextXover rather than NextXhdr.
  job[s].peer = 1;
  Send(s, "list\r\n", 801, "AX-List");
}

void StartXover(int s) {
  std::string path = PeerListPath(asHostName[s]), text;
  job[s].groups.clear();
  job[s].next = 0;
  // An unreadable or missing list leaves `groups` empty, so NextXover goes straight to the end of
  // the run.
  if (!path.empty() && plat::ReadFile(path, text)) job[s].groups = plat::SplitLines(text);
  NextXover(s);
}

// Each list line reads "name high low ...". For example, "alt.test 6199 5000 y" gives hi 6199 and
// lo 5000. A line is skipped when it has no space, the group is unsafe or unknown, an own-groups
// host does not take the group, the group has no automatic download, the numbers fail to parse or
// hi < lo, or CalcRange finds nothing new.
void NextXover(int s) {
  Job& j = job[s];
  const int n = as_servernumber[s];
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
    // The host_grp check applies only inside the table's bounds; a host or group number outside
    // them is not filtered here.
    if (h && h->owngroups && n <= kHostGroupRows && gn < kHostGroupCols && !host_grp[n][gn]) {
      print("NextXover(%d): Skip group (not HostGrp download): %s\r\n", s, g.c_str());
      continue;
    }
    if (!grp_autoload[gn]) {
      print("NextXover(%d): Skip group (not Orvalt download): %s\r\n", s, g.c_str());
      continue;
    }
    long long hi = 0, lo = 0;
    if (std::sscanf(line.c_str() + sp, "%lld %lld", &hi, &lo) != 2 || hi < lo) continue;
    as_newsgroup[s] = g;
    int64_t stored = HighRead(asHostName[s], "High", g);
    int64_t from, to;
    // A negative stored high mark is passed to CalcRange as 0.
    if (CalcRange(s, HighRead(asHostName[s], "Low", g), stored < 0 ? 0 : stored, lo, hi, &from, &to)) continue;
    print("NextXover(%d)[%s]: Fetching [%lld->%lld] (%lld new)\r\n", s, g.c_str(), (long long)from, (long long)to,
          (long long)(to - from + 1));
    as_min_hd[s] = from, as_max_hd[s] = to;
    as_store_min_hd[s] = lo, as_store_max_hd[s] = to;
    BeginGroup(s);
    Send(s, "group " + g + "\r\n", 802, "AX-Group");
    return;
  }
  std::string path = PeerListPath(asHostName[s]);
  // ENOENT is not reported, so a list that has already gone does not log an error.
  if (!path.empty())
    if (int e = plat::RemoveFile(path); e != 0 && e != ENOENT)
      eprint("(%d) NextOver: Cannot delete done temporaray grplist file (%s) [code:%d]\r\n", s, path.c_str(), e);
  if (OverviewWaiting(s)) {
    print("(%d) [%s] All xovers fetched. %d xovers to analyse. Switching to MWAIT.\r\n", s, Name(s),
          h ? h->ctr_xover : 0);
    Wait(s, 812, "Mwait", kHdWaiting);
  } else {
    Status(s, "asXover done.", "");
    GoIdle(s, 10);
  }
}

// Takes the first usable "<host>--*.xhdr.dat.range" file in the temp folder. A file whose second
// line is not "Newsgroup: <safe name>" is deleted. From the third line on, each non-empty line is
// a range. The ".xov.tmp" output is opened before "group" is sent; when it cannot be, the run
// stops.
void StartRangeFetch(int s) {
  Job& j = job[s];
  j.ranges.clear();
  j.range_file.clear();
  std::vector<std::string> files;
  if (HeaderNameSafe(asHostName[s]))
    files = plat::ScanDir(plat::DirPath(plat::Dir::Temp), asHostName[s] + "--*.xhdr.dat.range", plat::ScanKind::Files);
  for (const std::string& name : files) {
    std::string path = plat::PathIn(plat::Dir::Temp, name), text;
    plat::ReadFile(path, text);
    std::vector<std::string> lines = plat::SplitLines(text);
    const std::string expect = "Newsgroup: ";
    std::string g = lines.size() >= 2 && lines[1].compare(0, expect.size(), expect) == 0
                        ? lines[1].substr(expect.size())
                        : std::string();
    if (lines.size() < 2 || lines[1].compare(0, expect.size(), expect) != 0 || !HeaderNameSafe(g)) {
      eprint("StartRangeFetch(%d): Wrong 2nd line - not 'Newsgroup: ' (%s)\r\n", s, name.c_str());
      eprint("StartRangeFetch(%d): File corrupt (%s)\r\n", s, name.c_str());
      plat::RemoveFile(path);
      continue;
    }
    for (size_t i = 2; i < lines.size(); ++i)
      if (!lines[i].empty()) j.ranges.push_back(lines[i]);
    j.next = 0;
    j.range_file = path;
    as_newsgroup[s] = g;
    std::string xov = XoverFilePath(g, asHostName[s]);
    if (xov.empty() || !OpenOut(s, TmpPath(xov), "StartXoverFetch")) {
      Stop(s);
      return;
    }
    j.analyse = 1;
    BeginGroup(s);
    // Zeroed so that NextRangeFetch can record the lowest start among the range lines sent.
    as_min_hd[s] = as_max_hd[s] = 0;
    Send(s, "group " + g + "\r\n", 806, "AX-GrpRange");
    return;
  }
  print("StartRangeFetch(%s). No more Range files found. Terminated.\r\n", Name(s));
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
  AsIdle(s, "AsIdle.");
}

// Sends one range line per call. When the lines run out, the function lowers the host's range
// count, deletes the range file, renames the ".tmp" file and queues it if the group is known, and
// then picks the next step in RangeDone.
void NextRangeFetch(int s) {
  Job& j = job[s];
  if (j.next < j.ranges.size()) {
    const std::string& r = j.ranges[j.next++];
    // Only "first-last" or "number": anything else is not sent.
    long long a = 0, b = 0;
    char dash = 0;
    int k = std::sscanf(r.c_str(), "%lld%c%lld", &a, &dash, &b);
    // For example, "100-250" gives k 3 with a 100 and b 250, and "77" gives k 1. "100-" gives k 2,
    // and "5,9" contains a character outside the allowed set, so both are skipped. Each skipped
    // line recurses once more before a command is sent.
    if (!(k == 1 || (k == 3 && dash == '-')) || r.find_first_not_of("0123456789-") != std::string::npos) {
      print("(%d) [%s] Range line skipped: (%s)\r\n", s, Name(s), r.c_str());
      NextRangeFetch(s);
      return;
    }
    // as_min_hd keeps the lowest start so far, and as_max_hd takes the end of the line just sent,
    // so HeaderStatus shows both.
    if (as_min_hd[s] == 0 || a < as_min_hd[s]) as_min_hd[s] = a;
    as_max_hd[s] = k == 3 ? b : a;
    Send(s, "xover " + r + "\r\n", 807, "AX-Range");
    return;
  }
  AHOST2* h = HostOf(s);
  if (h && h->ctr_range > 0) --h->ctr_range;
  print("(%d) [%s] Still %d ranges to check.\r\n", s, Name(s), h ? h->ctr_range : 0);
  aSetMode(s, 304, "Idle");
  plat::RemoveFile(j.range_file);
  std::string tmp = j.tmp;
  CloseFile(s);
  j.tmp.clear();
  std::string final_path = FinalPath(tmp);
  if (int e = plat::MoveNoReplace(tmp, final_path); e != 0) {
    eprint("(%d) NextXoverDone: Cannot rename xov.tmp to xov (%s) -> (%s) [code:%d]\r\n", s, tmp.c_str(),
           final_path.c_str(), e);
    plat::RemoveFile(tmp);
  } else if (GetGroupNumber(as_newsgroup[s]) == 0) {
    print("RangeFetch(%d): Illegal groupname (%s) discarded\r\n", s, as_newsgroup[s].c_str());
  } else {
    Queue(s, as_newsgroup[s]);
  }
  j.analyse = 0;
  RangeDone(s);
}

// The message differs for a wait state (810 and up) and a fetch. The unfinished file is dropped,
// and since no marks were written the group is fetched again later.
void HeaderTimeout(int s) {
  print(asMode[s] >= 810 ? "(%d) [#%d] [%s] Timeout in HEADER Wait (mode:%d) - Socket killed.\r\n"
                         : "(%d) [#%d] [%s] Timeout in HEADER Fetch (mode:%d) - Socket killed.\r\n",
        s, sId[s], Name(s), asMode[s]);
  DropTmp(s);
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
}

void HeaderClosed(int s) {
  DropTmp(s);
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
}

// Lists each upstream slot that is in a header state or in the synchronous state 400. For the
// rate, 12000 lines over 40 seconds give 300 lines/s; with 0 seconds the raw count is shown.
// snprintf truncates each line to its 600-byte buffer.
std::string HeaderStatus() {
  std::string out;
  long now = long(std::time(nullptr));
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (sUse[s] <= 0 || sMode[s] != kSlotUpstream) continue;
    if (!HeaderState(asMode[s]) && asMode[s] != 400) continue;
    long secs = now - hd_started[s];
    char line[600];
    std::snprintf(line, sizeof line, "  Headers #%d %s %s [%lld-%lld]: %ld lines, %ld lines/s (state %d)\r\n", s,
                  asHostName[s].c_str(), as_newsgroup[s].c_str(), (long long)as_min_hd[s], (long long)as_max_hd[s],
                  hd_lines[s], secs > 0 ? hd_lines[s] / secs : hd_lines[s], asMode[s]);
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
  // HeaderGroupSource takes this group ahead of every other source; an empty group falls back to
  // the others.
  want_group[n] = group;
  return DownloadFromHostJob(n, jobs);
}

int HeaderRequestRun(int n, const std::string& group, int jobs) {
  if (!ValidHost(n) || host[n].disable) return 1;
  if (!group.empty() && !HeaderNameSafe(group)) return 1;
  const AHOST2& h = host[n];
  // Peer and watch hosts, and names without a dot, are reached through their address field; other
  // hosts by name.
  bool by_address = h.mode == kHostPeer || h.mode == kHostWatch || h.name.find('.') == std::string::npos;
  int sock = -1;
  if (RequestOpen(by_address ? h.ips.c_str() : h.name.c_str(), h.port, &sock) != 0) return 1;
  want_group[n] = group;
  AsRequest r;
  r.name = h.name;
  r.port = h.port;
  r.auth = h.auth;
  r.user = h.auth ? h.user : "<nouser>";
  r.pass = h.auth ? h.pass : "<nopass>";
  r.host = n;
  r.downmode = jobs;
  r.sock = sock;
  // The request is handed to AsAction through the global as_req.
  as_req = r;
  int rc = AsAction(0, sock, kAsDownload);
  // The password is overwritten in both copies once AsAction returns; when AsAction fails, the
  // socket opened here is closed.
  std::fill(as_req.pass.begin(), as_req.pass.end(), '\0');
  std::fill(r.pass.begin(), r.pass.end(), '\0');
  as_req.pass.clear();
  if (rc != 0) RequestClose(sock);
  return rc == 0 ? 0 : 1;
}
