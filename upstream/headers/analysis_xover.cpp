// Overview analysis: one waiting ".xov" file of a group per call becomes
// header lines of the group ("x-head.dat", "x-idx.dat"), entries of the
// message-id index, cross-post entries ("!xtree.dat") and job lines in the
// host's "DownFile-<host>.txt" of the temporary folder.
//
// Tree changes are held in memory and written in chunks, after the header
// lines they index; a chunk is also written before waiting events are let
// through, so whatever those events do to the group (an article filed into
// it) sees a consistent store. A store error takes the chunk back and keeps
// the whole file as "<name>.prob": what went in before is known to this
// group, so nothing is filed twice when the file is analysed again.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "conn/slots.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/analysis.h"
#include "upstream/headers/analysis_host.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace {

constexpr int kSlotXtree = 10;  // the group's cross-post tree
constexpr int kSlotFiles = 11;  // the group's file-name tree
constexpr uint32_t kFiledBits = kStHeader | kStFile | kStExpired | kStBase;
constexpr uint32_t kNoOrderBits = 0x100 | kStCancelled | kStFile | kStExpired | kStBase;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) cclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Stats {
  long headers = 0, fresh = 0, known = 0, download = 0, old = 0, dropped = 0, xposts = 0, bad = 0;
};

// One file's analysis.
struct Analysis {
  int n = 0;
  std::string group, host, path;
  long code = 0;
  uint32_t bit = 0;
  long when = 0;
  Stats st;

  bool open = false;
  std::string head_path, idx_path, job_path;
  File head, idx;
  int64_t offset = 0;
  bool xtree = false;
  std::string head_buf, idx_buf, job_buf;
  XoverFields xf;  // the line being analysed

  // The state as last written, for taking a failed chunk back.
  long c_min = 0, c_max = 0, c_anz = 0, c_unread = 0, c_new = 0;
  int64_t c_head = 0, c_idx = 0;

  // Opens the header and index file for appending, creating the group's
  // folder when needed: 0, 3 header file, 4 index file.
  int AnalyseXoverOpen() {
    TrimToCommitted(n, head_path, idx_path);  // left by a process killed in a chunk
    head.reset(copen(head_path.c_str(), "ab"));
    if (!head) {
      plat::MakeDirs(GroupDir(group));
      head.reset(copen(head_path.c_str(), "ab"));
    }
    if (!head) {
      eprint("Cannot append to header-file(%s)\r\n", head_path.c_str());
      return 3;
    }
    idx.reset(copen(idx_path.c_str(), "ab"));
    if (!idx) {
      eprint("Cannot append to index-file(%s)\r\n", idx_path.c_str());
      head.reset();
      return 4;
    }
    std::setvbuf(head.get(), nullptr, _IONBF, 0);  // buffered here, written per chunk
    std::setvbuf(idx.get(), nullptr, _IONBF, 0);
    offset = std::max<int64_t>(plat::FileSize(head_path), 0);
    open = true;
    return 0;
  }

  void Begin() {
    c_min = grp[n].grp_headmin, c_max = grp[n].grp_headmax, c_anz = grp[n].grp_headanz;
    c_unread = grp[n].grp_unread, c_new = grp[n].grp_new;
    c_head = std::max<int64_t>(plat::FileSize(head_path), 0);
    c_idx = std::max<int64_t>(plat::FileSize(idx_path), 0);
    if (open) offset = c_head;  // others may have appended meanwhile
    TreeHold(kTreeMsg);
    if (xtree) TreeHold(kSlotXtree);
  }

  // Writes the buffered index entries, header lines and job lines: 0 or -1
  // (logged). Taken back by Rewind when the chunk fails.
  int FlushFiles() {
    if (WriteHeaderBuffers(idx.get(), idx_buf, idx_path, head.get(), head_buf, head_path) != 0) return -1;
    if (!job_buf.empty()) {
      // Opened per write: the queue may replace the file meanwhile.
      bool existed = plat::FileExists(job_path);
      if (!plat::AppendFile(job_path, job_buf)) {
        eprint("AnalyseXover: Cannot append to server dld file (%s)[code:%d]\r\n", job_path.c_str(), errno);
        return -1;
      }
      if (!existed) print("Download file created (%s)\r\n", job_path.c_str());
      job_buf.clear();
    }
    return 0;
  }

  // Writes the chunk: the files, the group's counters, then the trees. 0 or
  // -1 (logged).
  int End() {
    if (FlushFiles() != 0) return -1;
    if (grp[n].grp_dirty && GroupDataWrite(n) != 0) {
      eprint("FATAL! AnalyseXover(): Writing Group (%s) Counters to disk failed!\r\n", group.c_str());
      return -1;
    }
    long rc = xtree ? TreeCommit(kSlotXtree) : 0;
    if (rc == 0) rc = TreeCommit(kTreeMsg);
    if (rc != 0) {
      eprint("AnalyseXover(%s): Fatal Error(%ld) in MainTree. Repair necessary!\r\n", group.c_str(), rc);
      return -1;
    }
    return 0;
  }

  // After a store error: the trees, counters and files as last written.
  void Rewind() {
    TreeDrop(kTreeMsg);
    if (xtree) TreeDrop(kSlotXtree);
    head_buf.clear(), idx_buf.clear(), job_buf.clear();
    grp[n].grp_headmin = c_min, grp[n].grp_headmax = c_max, grp[n].grp_headanz = c_anz;
    grp[n].grp_unread = c_unread, grp[n].grp_new = c_new;
    GroupDataWrite(n);
    if (open) {
      if (plat::FileSize(idx_path) > c_idx && ::truncate(idx_path.c_str(), off_t(c_idx)) != 0)
        eprint("AnalyseXover(%s): cannot cut back (%s)\r\n", group.c_str(), idx_path.c_str());
      if (plat::FileSize(head_path) > c_head && ::truncate(head_path.c_str(), off_t(c_head)) != 0)
        eprint("AnalyseXover(%s): cannot cut back (%s)\r\n", group.c_str(), head_path.c_str());
    }
  }

  // Enough tree blocks held for one chunk (64 Mbyte).
  bool Full() const { return TreeHeldBlocks(kTreeMsg) + (xtree ? TreeHeldBlocks(kSlotXtree) : 0) >= 65536; }
  bool FilesFull() const { return head_buf.size() + job_buf.size() >= (1u << 22); }

  // Adds the message-ids of the group's header file to its cross-post tree,
  // once per group and run: 0 done, 1 done before, -1 failed (logged).
  int XtreeRefill() {
    static std::set<std::string> refilled;  // header files
    if (!refilled.insert(head_path).second) return 1;
    if (FlushFiles() != 0) return -1;
    LineReader in;
    if (!in.Open(head_path)) return 0;  // no header file: nothing to add
    std::string_view line;
    long added = 0;
    while (in.Next(line)) {
      if (!line.empty() && (line[0] == '+' || line[0] == '*'))
        line.remove_prefix(std::min(line.size(), line.find('\t') + 1));
      std::string_view field[5];
      size_t pos = 0;
      int i = 0;
      for (; i < 5 && pos <= line.size(); ++i) {
        size_t tab = line.find('\t', pos);
        field[i] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
      }
      if (i < 4 || field[4].empty()) continue;
      if (!MsgIdValid(field[4])) continue;
      long number = std::strtol(std::string(field[0]).c_str(), nullptr, 10);
      if (TreeAdd(kSlotXtree, field[4], number) == 0) ++added;
    }
    print("AnalyseXover(%s): %ld headers of the group added to its cross-post tree\r\n", group.c_str(), added);
    return 0;
  }

  // One overview line: 0 go on, -1 store error (logged).
  int Line(std::string_view raw) {
    if (raw.empty() || raw[0] == '.') return 0;
    if (ScanXoverLine(raw, xf) != 0) {
      ++st.bad;
      return 0;
    }
    ++st.headers;
    long now = when;
    if (flag_old_headers > 0) {
      long t = ArticleDateSeconds(xf.sx_date);
      if (t >= 0 && (now - t) / 86400 > flag_old_headers) {
        ++st.old;
        return 0;
      }
    }
    std::string_view id(xf.sx_msgid);
    while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
    if (!MsgIdValid(id)) {
      eprint("Defective line (MsgID invalid) in Xover (%s) skipped.\r\n%s\r\n", path.c_str(), LogText(raw).c_str());
      ++st.bad;
      return 0;
    }
    TreeRecord rec;
    long found = TreeFind(kTreeMsg, id, rec);
    if (found < 0) {
      eprint("FATAL! AnalyseXover(%s): Fatal error in TreeFind (1)!\r\n", group.c_str());
      return -1;
    }
    uint32_t status = found ? rec.Word(0) : 0;
    bool filed = found && (status & kFiledBits);
    // Known for this group when its record names the group, whatever the
    // cross-post tree says; elsewhere, a cross-post unless the tree has it.
    bool here = filed && long(int32_t(rec.Word(4))) == code;
    bool xpost = false;
    if (filed && !here && xtree) {
      long local = TreeFind(kSlotXtree, id);
      if (local < 0) {
        eprint("Fatal Error in LocMsgTree - Seeking msgid  (%s)\r\n", std::string(id).c_str());
        return -1;
      }
      xpost = local == 0;
      // Marked as a cross-post already and missing here: the tree may have
      // lost entries (made again empty); it is refilled from the header
      // file once, so a header is never filed twice.
      if (xpost && (status & kStCrosspost) && XtreeRefill() == 0) {
        local = TreeFind(kSlotXtree, id);
        if (local < 0) {
          eprint("Fatal Error in LocMsgTree - Seeking msgid  (%s)\r\n", std::string(id).c_str());
          return -1;
        }
        xpost = local == 0;
      }
    }
    int order = 0;
    if (!found || !(status & kNoOrderBits)) {
      order = DownloadDecision(xf, n, true);
      if (order < 0) {
        ++st.dropped;
        return 0;
      }
    }
    if (!filed && flag_watchanswer && watchanswer[0] && xf.sx_references.find(watchanswer) != std::string::npos)
      AddWatch(raw);
    if (order == 1) {
      job_buf += JobLine(xf, host, group, when);
      ++st.download;
    }
    uint32_t servers = found ? rec.Word(12) : 0;
    if (filed && !xpost) {
      ++st.known;
      if ((servers | bit) != servers) {
        if (xDsp) print("Just update servercode (Old: $%08lx, Add: $%08lx)\r\n", long(servers), long(bit));
        if (long rc = TreeUpdatePos(kTreeMsg, id, long(servers | bit), 12); rc != 0) {
          eprint("AnalyseXover(%s): Fatal Error(%ld) in MainTree during ServercodeUpdate. Repair necessary!\r\n",
                 group.c_str(), rc);
          return -1;
        }
      }
      if (here && xtree) TreeAdd(kSlotXtree, id, long(int32_t(rec.Word(8))));  // a tree made after it was filed
      return 0;
    }

    if (!open && AnalyseXoverOpen() != 0) {
      eprint("AnalysisXover(): Aborted ! Cannot create DldFile.\r\n");
      return -1;
    }
    std::string_view rest = raw;
    if (rest[0] == '+') rest.remove_prefix(rest.find('\t') + 1);  // a store line's info block
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) {
      eprint("Fatal667 - no first tab \r\n");
      return -1;
    }
    if (offset > INT32_MAX - int64_t(rest.size()) - 64) {
      eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", EFBIG, head_path.c_str());
      return -1;
    }
    long number = grp[n].grp_headmax + 1;
    grp[n].grp_headmax = number;
    ++grp[n].grp_headanz;
    if (grp[n].grp_headmin == 0) grp[n].grp_headmin = number;
    ++grp[n].grp_unread;
    ++grp[n].grp_new;
    grp[n].grp_dirty = 1;

    long rc = 0;
    if (!found) {
      TreeRecord add;
      add.SetWord(4, uint32_t(code));
      add.SetWord(8, uint32_t(number));
      add.SetWord(12, bit);
      rc = TreeAdd(kTreeMsg, id, 1, add);
      ++st.fresh;
    } else if (xpost) {
      if (!(status & kStCrosspost)) rc = TreeUpdatePos(kTreeMsg, id, long(status | kStCrosspost), 0);
      if (rc == 0 && (servers | bit) != servers) rc = TreeUpdatePos(kTreeMsg, id, long(servers | bit), 12);
      ++st.xposts;
    } else {
      // A record without a header (its cancel came first) takes this one.
      ArticleRecord r;
      r.status = status | kStHeader;
      r.group = int32_t(code);
      r.number = int32_t(number);
      rc = ArticleWrite(id, r) == 0 ? 0 : 3;
      if (rc == 0 && (servers | bit) != servers) rc = TreeUpdatePos(kTreeMsg, id, long(servers | bit), 12);
      ++st.fresh;
    }
    if (rc != 0) {
      eprint("FATAL! Could not Add new msgid (%s) to tree (%ld)!\r\n", std::string(id).c_str(), rc);
      return -1;
    }
    if (xtree) {
      long x = TreeAdd(kSlotXtree, id, number);
      if (x != 0 && x != 1) {
        eprint("FATAL! Could not Add new msgid (%s) to LocMsg (%ld)!\r\n", std::string(id).c_str(), x);
        return -1;
      }
    }
    uint32_t off = uint32_t(offset);
    for (int i = 0; i < 4; ++i) idx_buf += char(uint8_t(off >> (8 * i)));
    size_t before = head_buf.size();
    head_buf += kHeadPrefix;
    head_buf += '\t';
    char num[24];
    head_buf.append(num, size_t(std::to_chars(num, num + sizeof num, number).ptr - num));
    const size_t fields = head_buf.size();
    head_buf += rest.substr(tab);
    BlankOverviewBreaks(head_buf.data() + fields, head_buf.size() - fields);
    head_buf += "\r\n";
    offset += int64_t(head_buf.size() - before);
    return 0;
  }
};

// Keeps or deletes an analysed file.
void XoverDone(const std::string& file, const std::string& group) {
  if (flag_keep_headers) {
    std::string dir = plat::JoinPath(plat::PathIn(plat::Dir::Start, "expired.xov"), group);
    plat::MakeDirs(dir);
    std::string name = file.substr(file.rfind('/') + 1);
    std::string target = plat::JoinPath(dir, name);
    int rc = plat::MoveNoReplace(file, target);
    for (int i = 1; rc == EEXIST && i < 100; ++i) rc = plat::MoveNoReplace(file, target + "_" + std::to_string(i));
    if (rc == 0) return;
    eprint("Cannot expire the done Xover-file (%s)->(%s). [code:%d]\r\n", file.c_str(), target.c_str(), rc);
  }
  if (plat::RemoveFile(file) != 0) eprint("Cannot remove the Xover-file (%s)\r\n", file.c_str());
}

// Runs the lines of the file through `a`; false after a store error.
bool AnalyseLines(Analysis& a, LineReader& in) {
  using Clock = std::chrono::steady_clock;
  auto last_pump = Clock::now();
  a.Begin();
  std::string_view line;
  long count = 0, shown = 0;
  int rc = 0;
  while (rc == 0 && in.Next(line)) {
    rc = a.Line(line);
    if (rc != 0) break;
    if (a.FilesFull() && (rc = a.FlushFiles()) != 0) break;
    bool pump = (++count & 255) == 0 && Clock::now() - last_pump >= std::chrono::milliseconds(250);
    if (!pump && !a.Full()) continue;
    if ((rc = a.End()) != 0) break;
    if (pump) {
      LoopTest();  // events are served between chunks, never inside one
      last_pump = Clock::now();
      if (aDsp && ++shown % 4 == 0)
        print("Analyse Headers: %lld of %lld KB\r\n", in.Position() / 1024, (long long)plat::FileSize(a.path) / 1024);
      int now_n = GetGroupNumber(a.group);
      if (now_n == 0) {
        // Everything so far is written; nothing is held any more.
        eprint("AnalyseXover(%s): the group went away during the analysis\r\n", a.group.c_str());
        a.n = 0;
        return false;
      }
      a.n = now_n;
    }
    a.Begin();
  }
  if (rc == 0) rc = a.End();
  if (rc != 0) a.Rewind();
  return rc == 0;
}

}  // namespace

int AnalyseXover() {
  int n = 0, waiting = 0;
  for (int i = 1; i <= group_anz; ++i) {
    if (grp[i].grp_newxover <= 0) continue;
    if (stop_sucking) {
      print("(0) XoverAnalysis not started by users request for (%s).\r\n", grp[i].grp_name.c_str());
      grp[i].grp_newxover = 0;
      continue;
    }
    ++waiting;
    if (n == 0) n = i;
  }
  timer_xover = waiting;
  if (n == 0) {
    print("Analyse Headers: done.\r\n");
    return 1;
  }
  std::string group = grp[n].grp_name;
  if (!GroupNameSafe(group)) {
    eprint("AnalyseXover(%s): Illegal group name - not analysed.\r\n", group.c_str());
    grp[n].grp_newxover = 0;
    return 0;
  }
  std::string dir = GroupDir(group);
  std::vector<std::string> files = plat::ScanDir(dir, "*.xov", plat::ScanKind::Files);
  if (files.empty()) {
    print("(-) AnalyseXover(%s). No more Xover files found. Terminated.\r\n", group.c_str());
    grp[n].grp_newxover = 0;
    return 0;
  }
  Analysis a;
  a.n = n;
  a.group = group;
  a.code = grp[n].grp_code;
  a.path = plat::JoinPath(dir, files.front());
  LineReader in;
  if (!in.Open(a.path)) {
    eprint("Cannot open the Xover file (%s) [code:%d]\r\n", a.path.c_str(), errno);
    return 0;
  }
  std::string_view line;
  if (!in.Next(line)) {
    eprint("AnalyseXover(%s): File is empty. Deleted!\r\n", a.path.c_str());
    in.Close();
    plat::RemoveFile(a.path);
    return 0;
  }
  auto corrupt = [&]() {
    in.Close();
    std::string kept = MoveAside(a.path, ".prob");
    if (!kept.empty()) eprint("AnalyseXover(%s): kept as (%s)\r\n", group.c_str(), kept.c_str());
    return 0;
  };
  if (line.substr(0, 8) != "Server: ") {
    eprint("AnalyseXover(%s): Corrupt. 1st line no 'Server: ' but: (%s)\r\n", a.path.c_str(),
           std::string(line).c_str());
    return corrupt();
  }
  a.host = line.substr(8);
  if (!GroupNameSafe(a.host)) {
    eprint("AnalyseXover(%s): Illegal server name (%s)\r\n", a.path.c_str(), a.host.c_str());
    return corrupt();
  }
  a.bit = ServerBitByName(a.host);
  if (a.bit == kUnknownServerBit) {
    eprint("AnalyseXover(): ServerCode (%s) not found, no avail bits.\r\n", a.host.c_str());
    a.bit = 0;
  }
  if (!in.Next(line)) {
    eprint("AnalyseXover(%s): Cannot read newsgroup line. Deleted!\r\n", a.path.c_str());
    in.Close();
    plat::RemoveFile(a.path);
    return 0;
  }
  if (line.substr(0, 11) != "Newsgroup: " || line.substr(11) != group) {
    eprint("Wrong GroupLine (%s) in Xover file (%s)\r\n", std::string(line).c_str(), a.path.c_str());
    return corrupt();
  }
  int hostnr = HostNumberByName(a.host);
  int slot = HostConnection(hostnr);
  if (slot == 0) print("AnalyseXover(): Host (%s) [#%d] is no more connected!\r\n", a.host.c_str(), hostnr);
  if (aDsp) print("Server: %s\r\nGroup: %s\r\nXover: Analysis\r\n", a.host.c_str(), group.c_str());

  a.head_path = GroupFile(group, "x-head.dat");
  a.idx_path = GroupFile(group, "x-idx.dat");
  a.job_path = HostJobPath(a.host);
  a.when = GetSecTime();
  if (flag_xpost) {
    std::string xpath = GroupFile(group, "!xtree.dat");
    if (TreeIsOpen(kSlotXtree)) TreeClose(kSlotXtree);
    a.xtree = TreeOpenOrNew(kSlotXtree, xpath, 4) == 0;
    if (a.xtree)
      print("Check for Xposted headers\r\n");
    else
      eprint("Could not open the LocalMsgTree(%s)\r\n", xpath.c_str());
  }
  // Headers a killed filing counted but left out of the index would look
  // new and be filed again.
  RollForwardHeaders(n, a.head_path, a.idx_path, a.xtree ? kSlotXtree : -1);
  GroupOptionsApply(n);
  FilterRead(n);
  analysis_filetree_slot = 0;
  if (check_filenames) {
    std::string tpath = FileTreePath(grp[n].grp_ownfile, GroupDir(group), grp[n].grp_ownfilename, group, n);
    if (TreeIsOpen(kSlotFiles)) TreeClose(kSlotFiles);
    if (TreeOpen(kSlotFiles, tpath) == 0)
      analysis_filetree_slot = kSlotFiles;
    else
      eprint("Could not open the FileNameTree(%s)\r\n", tpath.c_str());
  }

  bool ok = AnalyseLines(a, in);
  in.Close();
  n = a.n;
  a.head.reset();
  a.idx.reset();
  if (n > 0) {
    if (grp[n].grp_new > grp[n].grp_headanz) grp[n].grp_new = grp[n].grp_headanz;
    if (grp[n].grp_unread > grp[n].grp_headanz) grp[n].grp_unread = grp[n].grp_headanz;
    if (GroupDataWrite(n) != 0)
      eprint("FATAL! AnalyseXover(): Writing Group (%s) Counters to disk failed!\r\n", group.c_str());
  }
  GroupOptionsRestore();
  FilterFree();
  if (a.xtree) TreeClose(kSlotXtree);
  if (analysis_filetree_slot) TreeClose(kSlotFiles);
  analysis_filetree_slot = 0;

  if (ok) {
    XoverDone(a.path, group);
  } else {
    std::string kept = MoveAside(a.path, ".prob");
    eprint("AnalyseXover(%s): analysis ended by a store error; the file is kept as (%s)\r\n", group.c_str(),
           kept.empty() ? a.path.c_str() : kept.c_str());
  }
  print("(%d) Over-Stats [%s] (%s)\r\n", n, a.host.c_str(), group.c_str());
  print("(%d) Over-Stats: headers: %ld, new: %ld, known:%ld, download: %ld\r\n", n, a.st.headers,
        a.st.fresh + a.st.xposts, a.st.known, a.st.download);
  if (a.st.old > 0)
    wprint("(%d) [%s] (%s) %ld very old headers discarded.\r\n", n, a.host.c_str(), group.c_str(), a.st.old);
  XoverHostFollowUp(a.host, a.st.download);
  return 0;
}

void XoverAnalysis() { AnalyseXover(); }

int QueueGroupOverview(int n) {
  if (n < 1 || n > group_anz || !GroupNameSafe(grp[n].grp_name)) return -1;
  int files = int(plat::ScanDir(GroupDir(grp[n].grp_name), "*.xov", plat::ScanKind::Files).size());
  if (files > 0) grp[n].grp_newxover = files;
  int waiting = 0;
  for (int i = 1; i <= group_anz; ++i)
    if (grp[i].grp_newxover > 0) ++waiting;
  timer_xover = waiting;
  return files;
}
