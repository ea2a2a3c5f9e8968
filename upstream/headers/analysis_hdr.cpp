// Message-id scan analysis: a scan file "<temp>/<host>--<group>.xhdr.dat"
// ("Server: " line, "Newsgroup: " line, then "number <message-id>" lines)
// becomes a range file beside it ("<scan file>.range": the two head lines,
// then "%d-%d" or "%d" per range) of the article numbers whose overview is
// still needed. A range is closed only by a header this group already has.
#include <chrono>
#include <cstdlib>

#include "conn/slots.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"
#include "upstream/headers/analysis.h"
#include "upstream/headers/analysis_host.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace {

// These three modes count as a connection waiting rather than busy.
bool Waiting(int mode) { return mode == kAsXwait || mode == kAsRwait || mode == kAsMwait; }

// Any mode other than XWAIT and RWAIT is named MWAIT. It is called only after Waiting returned
// true.
const char* WaitName(int mode) { return mode == kAsXwait ? "XWAIT" : mode == kAsRwait ? "RWAIT" : "MWAIT"; }

struct HdrStats {
  // fresh counts ids not in the message tree. known_hdr and known_art count ids already held for
  // this group, without or with the article on disk. xposts counts ids held under another group
  // code. total counts every non-empty line, refused ones included.
  long fresh = 0, known_hdr = 0, known_art = 0, xposts = 0, ranges = 0;
  int total = 0;
  bool problems = false, store_error = false;
};

// The ranges of one scan file, written as they close.
struct Ranges {
  // Lines add numbers in file order. Add sets start first, then moves end, so Add 100, 101, 105
  // followed by Close writes "100-105", while a single Add writes "100".
  FILE* out = nullptr;
  long start = 0, end = 0;
  HdrStats* st = nullptr;
  void Add(long number) {
    if (start == 0)
      start = number;
    else
      end = number;
  }
  void Close() {
    // start 0 means no open range. That is sound because numbers of 0 or below are refused before
    // Add.
    if (start == 0) return;
    if (end != 0)
      std::fprintf(out, "%ld-%ld\r\n", start, end);
    else
      std::fprintf(out, "%ld\r\n", start);
    ++st->ranges;
    start = end = 0;
  }
};

// The lines of one scan file. False when all scan analysis must stop.
void ScanLines(LineReader& in, Ranges& r, uint32_t bit, long code, long long size, HdrStats& st) {
  using Clock = std::chrono::steady_clock;
  auto shown = Clock::now();
  std::string_view line;
  // Returns early only on a message-tree error, with store_error set. The caller still closes the
  // open range.
  while (in.Next(line)) {
    if (line.empty()) continue;
    ++st.total;
    // Progress is logged at most once per second, as the read position against the file size in
    // MB.
    if (Clock::now() - shown >= std::chrono::seconds(1)) {
      shown = Clock::now();
      print("Analyse header list: %.3f MB of %.3f MB done.\r\n", double(in.Position()) / 1048576.0,
            double(size) / 1048576.0);
    }
    const std::string text = LogText(line);  // the line as the log shows it
    long number = std::strtol(text.c_str(), nullptr, 10);
    if (number <= 0) {
      eprint("AnalyseHDR(). ArticleNr is <=0  (%s) [%c]\r\n", text.c_str(), text[0]);
      st.problems = true;
      continue;
    }
    size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      eprint("AnalyseHDR(): No space in the line (%s)\r\n", text.c_str());
      st.problems = true;
      continue;
    }
    // The id runs from the first '<' after the space to the line's end, with trailing blanks and
    // tabs cut off.
    size_t lt = line.find('<', space);
    std::string_view id = lt == std::string_view::npos ? std::string_view() : line.substr(lt);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
    if (!MsgIdValid(id)) {
      eprint("AnalysHDR(): No '<' for MsgId found (%s)\r\n", text.c_str());
      st.problems = true;
      continue;
    }
    TreeRecord rec;
    long found = TreeFind(kTreeMsg, id, rec);
    if (found < 0) {
      eprint("anaHDR(): MsgTree#1 corrupt. Rebuild necessary!\r\n");
      st.store_error = true;
      return;
    }
    if (found > 0) {
      // Word 12 holds the server bits. This server's bit is added only when missing: servers 0x5
      // with bit 0x2 writes 0x7.
      uint32_t servers = rec.Word(12);
      if ((servers | bit) != servers) {
        if (long rc = TreeUpdatePos(kTreeMsg, id, long(servers | bit), 12); rc != 0) {
          eprint("AnalyseHdr(): Fatal Error(%ld) in MainTree during ServercodeUpdate. Repair necessary!\r\n", rc);
          st.store_error = true;
          return;
        }
      }
      // A header already held under this group's code closes the current range and is not added.
      // With code 0 (unknown group) this never matches, so every known id joins the ranges as an
      // xpost.
      if (code != 0 && long(int32_t(rec.Word(4))) == code) {
        if (ArticleOnDisk(rec.Word(0)))
          ++st.known_art;
        else
          ++st.known_hdr;
        r.Close();
        continue;
      }
      ++st.xposts;
    } else {
      ++st.fresh;
    }
    // New ids and xposts extend the open range.
    r.Add(number);
  }
}

}  // namespace

void AnalyseHDR() {
  const std::string& tdir = plat::DirPath(plat::Dir::Temp);
  // Every scan file is handled in one call. Files whose host is busy stay in place and are counted
  // in `waiting`.
  std::vector<std::string> files = plat::ScanDir(tdir, "*.xhdr.dat", plat::ScanKind::Files);
  if (files.empty()) {
    print("AnalyseHdr(%s). No more HDR files found. Terminated.\r\n", tdir.c_str());
    timer_xhdr = 0;
    return;
  }
  int waiting = 0, done = 0;
  for (const std::string& name : files) {
    std::string path = plat::JoinPath(tdir, name);
    LineReader in;
    if (!in.Open(path)) {
      eprint("AnalyseHdr(%s): Cannot open the file [code:%d]\r\n", path.c_str(), errno);
      continue;
    }
    // The file is moved aside with ".prob", so it is not scanned again, and it leaves the queue
    // count.
    auto corrupt = [&]() {
      in.Close();
      std::string kept = MoveAside(path, ".prob");
      if (!kept.empty()) eprint("AnalyseHdr(%s): kept as (%s)\r\n", path.c_str(), kept.c_str());
      if (timer_xhdr > 0) --timer_xhdr;
    };
    std::string_view line;
    if (!in.Next(line) || line.substr(0, 8) != "Server: ") {
      eprint("AnalyseHdr(%s): Corrupt. 1st line no 'Server: ' but: (%s)\r\n", path.c_str(), std::string(line).c_str());
      corrupt();
      continue;
    }
    std::string hostname(line.substr(8));
    uint32_t bit = ServerBitByName(hostname);
    int hn = HostNumberByName(hostname);
    // A file from an unknown server is deleted unread.
    if (bit == kUnknownServerBit || hn == 0) {
      eprint("AnalyseHdr(): ServerCode (%s) not found, forget file.\r\n", hostname.c_str());
      in.Close();
      plat::RemoveFile(path);
      if (timer_xhdr > 0) --timer_xhdr;
      continue;
    }
    AHOST2& h = host[hn];
    int s = HostConnection(hn);
    // These host checks come before the second line is read. A delayed file is left untouched for
    // a later pass.
    if (h.hdmode == 1) {
      print("AnalyseHDR(): Host [%s] still fetching ranges. Delayed.\r\n", hostname.c_str());
      ++waiting;
      continue;
    }
    if (h.head) {
      print("AnalyseHDR(): Host [%s] has other job waiting(head:%d). Delayed.\r\n", hostname.c_str(), h.head);
      ++waiting;
      continue;
    }
    if (s && cs[s].asMode != kAsIdle && !Waiting(cs[s].asMode)) {
      print("AnalyseHDR(): Host [%s] is active on sock #%d. Delayed.\r\n", hostname.c_str(), cs[s].sId);
      ++waiting;
      continue;
    }
    if (!in.Next(line) || line.substr(0, 11) != "Newsgroup: " || !GroupNameSafe(line.substr(11))) {
      eprint("AnalyseHdr(%s): Corrupt. 2nd line no 'Newsgroup: ' but: (%s)\r\n", path.c_str(),
             std::string(line).c_str());
      corrupt();
      continue;
    }
    std::string group(line.substr(11));
    int gn = GetGroupNumber(group);
    // An unknown group gives code 0, which ScanLines treats as never holding any header.
    long code = gn ? grp[gn].grp_code : 0;
    std::string rpath = path + ".range";
    FILE* out = copen(rpath.c_str(), "wb");
    if (!out) {
      eprint("! FATAL !  XHDR stopped ! Cannot create the new HDR file (%s) [code:%d]\r\n", rpath.c_str(), errno);
      // Returning stops the whole pass, and the files not yet handled wait for the next one.
      return;
    }
    std::fprintf(out, "Server: %s\r\nNewsgroup: %s\r\n", hostname.c_str(), group.c_str());
    HdrStats st;
    Ranges r;
    r.out = out;
    r.st = &st;
    ScanLines(in, r, bit, code, plat::FileSize(path), st);
    // Writes the range still open at the end of the file.
    r.Close();
    in.Close();
    // The stream error is checked before cclose, because the stream cannot be queried once closed.
    bool written = std::ferror(out) == 0;
    if (cclose(out) != 0 || !written) {
      eprint("! FATAL !  XHDR stopped ! Cannot create the new HDR file (%s) [code:%d]\r\n", rpath.c_str(), errno);
      return;
    }
    ++done;
    print("(%d) Hdr-Stats New: %ld, known hdr: %ld, known art: %ld, xposts: %ld, total: %d, ranges:%ld\r\n", hn,
          st.fresh, st.known_hdr, st.known_art, st.xposts, st.total, st.ranges);
    // A file with refused lines or a store error is kept as ".prob". A clean file is removed.
    // Failure to remove it stops the pass, since the file would be analysed again.
    if (st.problems || st.store_error) {
      std::string target = path + ".prob";
      if (MoveAside(path, ".prob").empty())
        eprint("(%d) Cannot create thr 'problem' file (%s)->(%s) [code:%d]\r\n", hn, path.c_str(), target.c_str(),
               errno);
    } else if (int rc = plat::RemoveFile(path); rc != 0) {
      eprint("FATAL ! XHDR Stopped! AnalyseHDR(): Could not remove the old HDR file (%s) [code:%d]\r\n", path.c_str(),
             rc);
      return;
    }
    if (h.ctr_xhdr > 0) --h.ctr_xhdr;
    if (timer_xhdr > 0) --timer_xhdr;
    // Looked up again so the steps below use the host's current connection.
    s = HostConnection(hn);
    // No range means nothing to fetch: the empty range file goes, and a waiting connection is set
    // idle.
    if (st.ranges == 0) {
      if (int rc = plat::RemoveFile(rpath); rc != 0)
        eprint("AnalyseHDR(): Could not remove the empty Range file (%s)[code:%d]\r\n", rpath.c_str(), rc);
      if (s && Waiting(cs[s].asMode)) {
        print("(%d) AnalyseHdr(): Host [%s] switched from %s to idle. Nothing todo.\r\n", s, hostname.c_str(),
              WaitName(cs[s].asMode));
        AsIdle(s, "Idle");
      }
    } else {
      ++h.ctr_range;
      // The header queue is set only when it is free. Otherwise the range file waits, counted in
      // ctr_range.
      if (h.head == 0) {
        if (s && Waiting(cs[s].asMode)) {
          print("(%d) AnalyseHdr(): Host [%s] switched from %s to idle for xover fetch\r\n", s, hostname.c_str(),
                WaitName(cs[s].asMode));
          AsIdle(s, "Idle");
        }
        h.head = 2049;  // headers by range fetch
        print("(%d) Xover fetch started for (%s).\r\n", hn, hostname.c_str());
      } else {
        print("AnalyseHDR(): Host [%s] is already busy! (HdQueue:%d)\r\n", hostname.c_str(), h.head);
      }
    }
    // With no scan, range, message or body work left for the host, the connection's timer action
    // is set to 5, which the log reports as a disconnect.
    if (h.ctr_xhdr == 0 && h.ctr_range == 0 && h.ctr_msg == 0 && h.body == 0 && s &&
        (cs[s].asMode == kAsIdle || Waiting(cs[s].asMode))) {
      cs[s].sTimerAct = 5;
      print("AnalyseHdr(): Nothing todo. Disconnect host.\r\n");
    }
  }
  if (waiting > 0 && done == 0) print("AnalyseHDR(): %d sets found. All hosts busy.\r\n", waiting);
  // Keeps timer_xhdr at least at the number of delayed files, and at least 1 when any were
  // delayed, so the pass runs again.
  if (timer_xhdr < waiting) timer_xhdr = waiting;
  if (waiting > 0 && timer_xhdr < 1) timer_xhdr = 1;
}

void XhdrAnalysis() { AnalyseHDR(); }

int QueueScanFiles() {
  // Overwrites timer_xhdr with the count rather than adding to it.
  int files = int(plat::ScanDir(plat::DirPath(plat::Dir::Temp), "*.xhdr.dat", plat::ScanKind::Files).size());
  timer_xhdr = files;
  return files;
}
