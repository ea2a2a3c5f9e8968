// The state and helpers that the header methods share: the per-slot job,
// sending a command, the files being written, the count for the analysis,
// the waiting states and their once-a-second poll, the group sources.
#include "upstream/headers/header_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace hdr {

Job job[kSlotArray];
// Write buffers of the overview files, kept for the slot's next file (the
// file may be closed anywhere, so they are never freed).
constexpr size_t kFileBuf = 1 << 16;
char* file_buf[kSlotArray];
// A group asked for by the operator for the next run on a host.
std::string want_group[kHostLimit + 1];
PassWish want_pass[kHostLimit + 1];

bool ValidHost(int n) { return n >= 1 && n <= MAXHOST && n <= kHostLimit && host[n].mode != kHostFree; }
AHOST2* HostOf(int s) { return ValidHost(cs[s].as_servernumber) ? &host[cs[s].as_servernumber] : nullptr; }
const char* Name(int s) { return cs[s].asHostName.c_str(); }

// "211 count first last group": false when the numbers are missing.
bool ParseGroupReply(const std::string& line, int64_t* count, int64_t* first, int64_t* last) {
  long long c = 0, f = 0, l = 0;
  if (std::sscanf(line.c_str(), "%*d %lld %lld %lld", &c, &f, &l) != 3) return false;
  *count = c, *first = f, *last = l;
  return true;
}

bool ReplyRange::Take(std::string_view line) {
  ++lines;
  int64_t n = 0;
  size_t i = 0;
  // Eighteen digits cannot overflow; a longer number is outside any range.
  for (; i < line.size() && i < 18 && line[i] >= '0' && line[i] <= '9'; ++i) n = n * 10 + (line[i] - '0');
  bool ends = i < line.size() && (line[i] == '\t' || line[i] == ' ');
  if (i > 0 && ends && n >= lo && n <= hi) return true;
  ++outside;
  return false;
}

void ReplyRange::Report(int s) const {
  if (Flooded())
    eprint("(%d) [%s] Reply to [%lld-%lld] far beyond its range (%lld lines). Run ended.\r\n", s, Name(s),
           (long long)lo, (long long)hi, (long long)lines);
  else if (outside > 0)
    wprint("(%d) [%s] %lld lines outside the asked range [%lld-%lld] dropped.\r\n", s, Name(s), (long long)outside,
           (long long)lo, (long long)hi);
}

void Send(int s, const std::string& cmd, int state, const char* label) {
  if (asOut(s, cmd.c_str()) != 0) {
    eprint("General error. Socket(%d:%d) suspended.\r\n", s, cs[s].sId);
    AsIdle(s, "AsIdle.");
    return;
  }
  aSetMode(s, state, label);
  cs[s].sTimerAct = kCmdTimeout;
}

void CloseFile(int s) {
  if (cs[s].asFile) {
    cclose(cs[s].asFile);
    cs[s].asFile = nullptr;
  }
  cs[s].asFileName.clear();
}

bool CloseWritten(int s) {
  int err = as[s].as_file_error;
  if (cs[s].asFile) {
    if (cclose(cs[s].asFile) != 0 && !err) err = errno ? errno : EIO;
    cs[s].asFile = nullptr;
  }
  if (err == 0) {
    CloseFile(s);
    return true;
  }
  LogWriteFailed(cs[s].asFileName, err);
  cs[s].asFileName.clear();
  Stop(s);
  return false;
}

void LogWriteFailed(const std::string& file, int err) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? file : file.substr(0, slash);
  eprint("Header run stopped: disk full or write error in (%s): %s\r\n", folder.c_str(), std::strerror(err));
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
  AsAction(s, cs[s].sId, kEvStop);
}

bool OpenOut(int s, const std::string& tmp, const char* who) {
  plat::MakeDirs(tmp.substr(0, tmp.rfind('/')));
  cs[s].asFile = copen(tmp.c_str(), "wb");
  if (!cs[s].asFile) {
    eprint("%s(%d - %s): Cannot create temporary file (%s) [code:%d]\r\n", who, s, Name(s), tmp.c_str(), errno);
    return false;
  }
  cs[s].asFileName = tmp;
  job[s].tmp = tmp;
  as[s].as_file_error = 0;
  // Overview data comes in hundreds of megabytes: large writes, as for articles.
  if (!file_buf[s]) file_buf[s] = new char[kFileBuf];
  std::setvbuf(cs[s].asFile, file_buf[s], _IOFBF, kFileBuf);
  if (std::fprintf(cs[s].asFile, "Server: %s\r\nNewsgroup: %s\r\n", Name(s), as[s].as_newsgroup.c_str()) < 0)
    as[s].as_file_error = errno ? errno : EIO;
  return true;
}

// The data of a multi-line reply begins: state 800 with the kind in as_fullmode.
void DataStart(int s, int kind, const char* label) {
  as[s].as_fullmode = kind;
  job[s].mid_line = job[s].skip_line = false;
  // The range fetch sets the range of each of its replies itself.
  if (kind == kAsHdrXover || kind == kAsHdrXhdr) job[s].reply.Begin(as[s].as_min_hd, as[s].as_max_hd);
  aSetMode(s, kAsHdrData, label);
  cs[s].sTimerAct = kCmdTimeout;
}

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
  ++grp[g].grp_newxover;
  ++timer_xover;
  if (AHOST2* h = HostOf(s)) ++h->ctr_xover;
}

bool RangeFilesWaiting(int s) {
  if (!HeaderNameSafe(cs[s].asHostName)) return false;
  return !plat::ScanDir(plat::DirPath(plat::Dir::Temp), cs[s].asHostName + "--*.xhdr.dat.range", plat::ScanKind::Files)
              .empty();
}

// Overview files of the host still lying in the groups queued for the analysis.
bool OverviewWaiting(int s) {
  AHOST2* h = HostOf(s);
  if (!h || h->ctr_xover <= 0) return false;
  for (int g = 1; g <= group_anz; ++g)
    if (grp[g].grp_newxover > 0 &&
        !plat::ScanDir(GroupDir(grp[g].grp_name), cs[s].asHostName + "-x*.xov", plat::ScanKind::Files).empty())
      return true;
  h->ctr_xover = 0;
  return false;
}

void GoIdle(int s, int countdown) {
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
  AsIdle(s, "AsIdle.");
  cs[s].sTimerAct = countdown;
}

void Wait(int s, int state, const char* label, int hdmode) {
  if (AHOST2* h = HostOf(s)) h->hdmode = hdmode;
  aSetMode(s, state, label);
  cs[s].sTimerAct = kCmdTimeout;
  plat::SetTimer(kTimerHeaderWait, 1000);
}

void WaitPoll(uintptr_t) {
  bool any = false;
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (cs[s].sUse <= 0 || cs[s].sMode != kSlotUpstream) continue;
    switch (cs[s].asMode) {
      case kAsXwait:
      case kAsRwait:
        any = true;
        if (RangeFilesWaiting(s)) {
          StartRangeFetch(s);
        } else if (!HostOf(s) || HostOf(s)->ctr_xhdr <= 0) {
          if (OverviewWaiting(s))
            Wait(s, kAsMwait, "Mwait", kHdWaiting);
          else
            GoIdle(s, 10);
        }
        break;
      case kAsMwait:
        any = true;
        if (!OverviewWaiting(s)) GoIdle(s, 10);
        break;
    }
  }
  if (!any) plat::KillTimer(kTimerHeaderWait);
}

// The groups of a source: "*default" (automatic download), "*usenet", a file
// "*path" with one name a line, or one group.

// XOVER of the range kept in as_min_hd..as_max_hd.
std::string XoverCmd(int s, const char* verb) {
  return std::string(verb) + std::to_string(as[s].as_min_hd) + "-" + std::to_string(as[s].as_max_hd) + "\r\n";
}

void StoreMarks(int s) {
  HighMarks marks(cs[s].asHostName);  // both marks in one write
  marks.Write("Low", as[s].as_newsgroup, as[s].as_store_min_hd);
  marks.Write("High", as[s].as_newsgroup, as[s].as_store_max_hd);
}

void BeginGroup(int s) {
  as[s].hd_lines = 0;
  as[s].hd_started = long(std::time(nullptr));
}

}  // namespace hdr

using namespace hdr;

std::vector<std::string> HeaderGroups(const std::string& source, int s) {
  std::vector<std::string> out;
  if (source == "*default" || source == "*usenet") {
    bool usenet = source == "*usenet";
    for (int g = 1; g <= group_anz; ++g)
      if (usenet ? grp[g].grp_usenet : grp[g].grp_autoload) out.push_back(grp[g].grp_name);
  } else if (!source.empty() && source[0] == '*') {
    // "*multi" is the jobs folder's list, a path names its file, a plain
    // name a file of the data folder.
    std::string name = source.substr(1), text;
    std::string path = name == "multi"                                  ? plat::PathIn(plat::Dir::Jobs, "groups.txt")
                       : name.find_first_of("/\\") != std::string::npos ? plat::NativePath(name)
                                                                        : plat::PathIn(plat::Dir::Data, name);
    if (!plat::ReadFile(path, text)) {
      eprint("StartXhdr(%d)[%s]: Cannot find host-specific grouplist (%s)[code:%d]\r\n", s, Name(s), path.c_str(),
             errno);
      return out;
    }
    for (std::string& l : plat::SplitLines(text)) {
      if (size_t sp = l.find_first_of(" \t"); sp != std::string::npos) l.erase(sp);
      if (!l.empty()) out.push_back(l);
    }
  } else if (!source.empty()) {
    out.push_back(source);
  }
  return out;
}

std::string HeaderGroupSource(int s) {
  int n = cs[s].as_servernumber;
  if (ValidHost(n) && !want_group[n].empty()) return want_group[n];
  if ((as[s].as_downmode & kJobQuick) && HeaderNameSafe(cs[s].asHostName)) {
    std::string list = plat::PathIn(plat::Dir::Temp, "act-" + cs[s].asHostName + ".grp.dat");
    print("Quick Fetch from list (%s)\r\n", list.c_str());
    return "*" + list;
  }
  return HostGroupSource(n, as[s].as_orvaltflag != 0);
}

std::string HostGroupSource(int n, bool peer) {
  // The list is the host's "multi" file's, by the file's number.
  if (ValidHost(n) && host[n].owngroups && host[n].ini) return "*" + HostFilePath(host[n].ini, "gtx");
  return peer ? "*default" : "*usenet";
}
