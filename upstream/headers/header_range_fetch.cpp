// The range fetch: GROUP and one XOVER per line of a range file that the
// analysis wrote from a message-id scan, all into one overview file.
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

namespace {

// Declared ahead of its definition because RangeGroupReply, above it, calls it.
void RangeDone(int s);

}  // namespace

namespace hdr {

// Takes the reply to the GROUP that StartRangeFetch sent. On 211 the first range line goes out
// through NextRangeFetch.
void RangeGroupReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code == 211) {
    NextRangeFetch(s);
    return;
  }
  if (code == 411 || code == 480) {
    // The group cannot be had here: park its ranges and go on, rather than
    // waiting in this state for the time-out.
    print("(%d) [%s] Range fetch: group (%s) refused [%d]. Skipped.\r\n", s, Name(s), as[s].as_newsgroup.c_str(), code);
    // The half-built overview file is dropped. The range file is renamed to ".skip" so that
    // StartRangeFetch's "*.xhdr.dat.range" pattern no longer finds it. Any older ".skip" is
    // removed first, so the no-replace move can succeed. ctr_range never goes below zero.
    DropTmp(s);
    std::string parked = job[s].range_file + ".skip";
    plat::RemoveFile(parked);
    plat::MoveNoReplace(job[s].range_file, parked);
    if (AHOST2* h = HostOf(s); h && h->ctr_range > 0) --h->ctr_range;
    // Clearing ranges and analyse means nothing from this file is queued for the analysis.
    job[s].ranges.clear();
    job[s].analyse = 0;
    RangeDone(s);
    return;
  }
  eprint("(%d) [%s] Group Selection error: %s\r\n", s, Name(s), CutCr(line).c_str());
  as_error = code;
  Stop(s);
}

// Takes the reply to each range XOVER. Only 224 starts the data, in state 800 with kind
// kAsHdrRange. Any other code ends the run.
void RangeXoverReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (code != 224) {
    eprint("(%d) [%s] Range Xover error: %s\r\n", s, Name(s), CutCr(line).c_str());
    eprint("Download: Cant fetch range. (224 missing) Answer:(%s)!\r\n", CutCr(line).c_str());
    as_error = code;
    Stop(s);
    return;
  }
  DataStart(s, kAsHdrRange, "AX-Range");
}

// After a range file: the next one, the wait for the analysis, or idle.
}  // namespace hdr

namespace {

// Chooses in order: more range files lead to Xwait; no waiting overview files lead to idle;
// otherwise the slot goes to Mwait. Before Mwait, body is set to 1 if the host has counted
// messages.
void RangeDone(int s) {
  AHOST2* h = HostOf(s);
  if (RangeFilesWaiting(s)) {
    print("(%d) [%s] Switching to XWAIT\r\n", s, Name(s));
    Wait(s, kAsXwait, "Xwait", kHdRanges);
  } else if (!OverviewWaiting(s)) {
    print("(%d) [%s] All ranges done. Switching to IDLE.\r\n", s, Name(s));
    GoIdle(s, 10);
  } else {
    if (h && h->ctr_msg > 0) {
      h->body = 1;
      print("RangeFetch: Start fetching messages.\r\n");
    }
    Wait(s, kAsMwait, "Mwait", kHdWaiting);
  }
}

}  // namespace

// Handles only the first usable range file, then returns after sending its GROUP. The first line
// of the file is not checked. The second must read "Newsgroup: <group>", and every later non-empty
// line is a range. A file whose second line is wrong is removed and the next one is tried.
void StartRangeFetch(int s) {
  Job& j = job[s];
  j.ranges.clear();
  j.range_file.clear();
  std::vector<std::string> files;
  // The host name forms part of the scan pattern. A name that fails HeaderNameSafe finds no files,
  // so the slot ends idle with hdmode cleared.
  if (HeaderNameSafe(cs[s].asHostName))
    files = plat::ScanDir(plat::DirPath(plat::Dir::Temp), cs[s].asHostName + "--*.xhdr.dat.range", plat::ScanKind::Files);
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
    as[s].as_newsgroup = g;
    std::string xov = XoverFilePath(g, cs[s].asHostName);
    // If the overview file cannot be opened, the run stops. The range file stays in place for a
    // later run.
    if (xov.empty() || !OpenOut(s, TmpPath(xov), "StartXoverFetch")) {
      Stop(s);
      return;
    }
    j.analyse = 1;
    BeginGroup(s);
    // Zeroing as_min_hd lets the first range line set the low end.
    as[s].as_min_hd = as[s].as_max_hd = 0;
    Send(s, "group " + g + "\r\n", kAsHdrRangeGroup, "AX-GrpRange");
    return;
  }
  print("StartRangeFetch(%s). No more Range files found. Terminated.\r\n", Name(s));
  if (AHOST2* h = HostOf(s)) h->hdmode = kHdNone;
  AsIdle(s, "AsIdle.");
}

// Each call sends one XOVER for one range line and returns. Once every line has been used, the
// overview file is finished instead.
void NextRangeFetch(int s) {
  Job& j = job[s];
  if (j.next < j.ranges.size()) {
    const std::string& r = j.ranges[j.next++];
    // Only "first-last" or "number": anything else is not sent.
    long long a = 0, b = 0;
    char dash = 0;
    int k = std::sscanf(r.c_str(), "%lld%c%lld", &a, &dash, &b);
    // "500-600" gives k=3 with a dash and "500" gives k=1; both are accepted. "500 600" gives k=3
    // with a space, so it is skipped. A skipped line moves straight on to the next one.
    if (!(k == 1 || (k == 3 && dash == '-')) || r.find_first_not_of("0123456789-") != std::string::npos) {
      print("(%d) [%s] Range line skipped: (%s)\r\n", s, Name(s), r.c_str());
      NextRangeFetch(s);
      return;
    }
    // as_min_hd keeps the lowest start seen and as_max_hd the last end. For example, "500-600" and
    // then "300" leave 300..300.
    if (as[s].as_min_hd == 0 || a < as[s].as_min_hd) as[s].as_min_hd = a;
    as[s].as_max_hd = k == 3 ? b : a;
    // This range decides which reply lines are kept and when the reply counts as flooded.
    j.reply.Begin(a, as[s].as_max_hd);
    Send(s, "xover " + r + "\r\n", kAsHdrRange, "AX-Range");
    return;
  }
  // All ranges are done. The range file is removed before the close. If CloseWritten fails, it has
  // already removed the file and stopped the run.
  AHOST2* h = HostOf(s);
  if (h && h->ctr_range > 0) --h->ctr_range;
  print("(%d) [%s] Still %d ranges to check.\r\n", s, Name(s), h ? h->ctr_range : 0);
  aSetMode(s, kAsIdle, "Idle");
  plat::RemoveFile(j.range_file);
  if (!CloseWritten(s)) return;
  std::string tmp = j.tmp;
  j.tmp.clear();
  std::string final_path = FinalPath(tmp);
  // The finished file never replaces an existing one; when the move fails, the ".tmp" file is
  // removed. An unknown group leaves the moved file in place but not queued.
  if (int e = plat::MoveNoReplace(tmp, final_path); e != 0) {
    eprint("(%d) NextXoverDone: Cannot rename xov.tmp to xov (%s) -> (%s) [code:%d]\r\n", s, tmp.c_str(),
           final_path.c_str(), e);
    plat::RemoveFile(tmp);
  } else if (GetGroupNumber(as[s].as_newsgroup) == 0) {
    print("RangeFetch(%d): Illegal groupname (%s) discarded\r\n", s, as[s].as_newsgroup.c_str());
  } else {
    Queue(s, as[s].as_newsgroup);
  }
  j.analyse = 0;
  RangeDone(s);
}
