// Filing overview lines into a group's header files.
//
// server/<group>/x-head.dat  one line per header, CR LF ended:
//     "+000000000" TAB number TAB subject TAB from ... (the overview line from
//     its first TAB on). The reader keeps marks in prefix characters 3..6;
//     expire writes '*' over the '+'. Lines without prefix (older form) begin
//     with the number.
// server/<group>/x-idx.dat   signed 32-bit little-endian offsets into
//     x-head.dat; entry i belongs to header number grp_headmin + i; -1 marks
//     a number whose line is gone.
// server/<group>/!xtree.dat  cross-post tree (slot 3, info length 4): the
//     message-ids this group's header file holds, mapped to header numbers;
//     only while flag_xpost is on.
// server/<group>/*.xov       overview batches: "Server: name", "Newsgroup:
//     name", then overview lines; lines beginning with '.' are ignored. Done
//     batches are deleted or, with flag_keep_headers, kept below
//     "expired.xov/<group>/"; a batch that fails is renamed "*.xov.err".
#include "store/xover.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/groups.h"
#include "store/tree.h"

namespace {
ServerBitLookup server_bit_lookup = nullptr;
}  // namespace

void SetServerBitLookup(ServerBitLookup fn) { server_bit_lookup = fn; }

uint32_t ServerBitByName(std::string_view name) {
  return server_bit_lookup ? server_bit_lookup(name) : kUnknownServerBit;
}

int ReadGroupHeader(std::string_view group, GroupHeaderCopy& gp) {
  int n = GetGroupNumber(group);
  if (n == 0) return -1;
  gp.gp_lastnr = n;
  gp.gp_xov_first = grp[n].grp_headmin;
  gp.gp_xov_last = grp[n].grp_headmax;
  gp.gp_xov_ctr = grp[n].grp_headanz;
  return 0;
}

int WriteGroupHeader(const GroupHeaderCopy& gp) {
  int n = gp.gp_lastnr;
  if (n < 1 || n > group_anz) return 1;
  grp[n].grp_headmin = gp.gp_xov_first;
  grp[n].grp_headmax = gp.gp_xov_last;
  grp[n].grp_headanz = gp.gp_xov_ctr;
  if (grp[n].grp_new > grp[n].grp_headanz) grp[n].grp_new = grp[n].grp_headanz;
  if (grp[n].grp_unread > grp[n].grp_headanz) grp[n].grp_unread = grp[n].grp_headanz;
  return GroupDataWrite(n);
}

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) cclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr uint32_t kKnownBits = 0x001 | 0x002 | 0x008 | 0x080;

// The message-id field (the fifth) with leading blanks removed; false with
// `why` set when the line is defective.
bool MsgIdOf(std::string_view line, std::string_view& id, const char*& why) {
  size_t pos = 0;
  for (int tab = 0; tab < 4; ++tab) {
    pos = line.find('\t', pos);
    if (pos == std::string_view::npos) break;
    ++pos;
  }
  size_t end = pos == std::string_view::npos ? pos : line.find('\t', pos);
  if (pos == std::string_view::npos || end == std::string_view::npos) {
    why = "Defective line (missing Tabs) in Xover (%s) skipped.\r\n%s\r\n";
    return false;
  }
  id = line.substr(pos, end - pos);
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  if (id.size() < 2 || id.front() != '<' || id.back() != '>') {
    why = "Defective line (MsgID invalid) in Xover (%s) skipped.\r\n%s\r\n";
    return false;
  }
  if (id.size() > size_t(TreeMaxKey(kTreeMsg))) {
    why = "Defective line (MsgID too long) in Xover (%s) skipped.\r\n%s\r\n";
    return false;
  }
  return true;
}

}  // namespace

void TrimToCommitted(int nr, const std::string& head_path, const std::string& idx_path) {
  int64_t idx_size = plat::FileSize(idx_path);
  if (idx_size <= 0) return;
  long first = grp[nr].grp_headmin, last = grp[nr].grp_headmax;
  int64_t count = first > 0 && last >= first ? int64_t(last - first + 1) : 0;
  if (idx_size <= count * 4) return;
  int64_t head_end = 0;
  if (count > 0) {
    int64_t off = -1;
    for (int64_t i = count - 1; i >= 0 && off < 0; --i) {
      std::string entry;
      if (!plat::ReadAt(idx_path, i * 4, 4, entry) || entry.size() != 4) return;
      const auto* le = reinterpret_cast<const unsigned char*>(entry.data());
      off = int32_t(uint32_t(le[0]) | uint32_t(le[1]) << 8 | uint32_t(le[2]) << 16 | uint32_t(le[3]) << 24);
    }
    if (off < 0) return;  // no live line to measure the header file by
    std::string line;
    if (!plat::ReadAt(head_path, off, 2 * kXoverPiece + 64, line)) return;
    size_t nl = line.find('\n');
    if (nl == std::string::npos) return;
    head_end = off + int64_t(nl) + 1;
  }
  eprint("XmanAddNew(): %s holds lines after its last committed one, cut back to %ld lines\r\n", idx_path.c_str(),
         long(count));
  if (::truncate(idx_path.c_str(), off_t(count * 4)) != 0 ||
      (plat::FileSize(head_path) > head_end && ::truncate(head_path.c_str(), off_t(head_end)) != 0))
    eprint("XmanAddNew(): cannot cut back (%s) (errno=%d)\r\n", head_path.c_str(), errno);
}

int WriteHeaderBuffers(FILE* idx, std::string& idx_buf, const std::string& idx_path, FILE* head, std::string& head_buf,
                       const std::string& head_path) {
  if (!idx_buf.empty() && std::fwrite(idx_buf.data(), 1, idx_buf.size(), idx) != idx_buf.size()) {
    eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, idx_path.c_str());
    return -1;
  }
  idx_buf.clear();
  if (!head_buf.empty() && std::fwrite(head_buf.data(), 1, head_buf.size(), head) != head_buf.size()) {
    eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, head_path.c_str());
    return -2;
  }
  head_buf.clear();
  return 0;
}

long RollForwardHeaders(int nr, const std::string& head_path, const std::string& idx_path, int xtree_slot) {
  if (nr < 1 || nr > group_anz) return 0;
  const long first = grp[nr].grp_headmin, last = grp[nr].grp_headmax;
  if (first <= 0 || last < first) return 0;
  std::vector<std::pair<std::string, long>> missing;
  for (long number = last; number >= first; --number) {
    std::string entry, line;
    if (!plat::ReadAt(idx_path, int64_t(number - first) * 4, 4, entry) || entry.size() != 4) break;
    const auto* le = reinterpret_cast<const unsigned char*>(entry.data());
    int32_t off = int32_t(uint32_t(le[0]) | uint32_t(le[1]) << 8 | uint32_t(le[2]) << 16 | uint32_t(le[3]) << 24);
    if (off < 0) continue;
    if (!plat::ReadAt(head_path, off, 2 * kXoverPiece + 64, line) || line.empty()) break;
    if (line[0] != '+') continue;  // expired: the index forgot it on purpose
    size_t tab = line.find('\t'), nl = line.find('\n');
    if (tab == std::string::npos || nl == std::string::npos || tab > nl) break;
    std::string_view id;
    const char* why = nullptr;
    if (!MsgIdOf(std::string_view(line).substr(tab + 1, nl - tab - 1), id, why)) break;
    if (TreeFind(kTreeMsg, id) != 0) break;  // known (or the index cannot tell): the rest was committed
    missing.emplace_back(std::string(id), number);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    TreeRecord add;
    add.SetWord(4, uint32_t(grp[nr].grp_code));
    add.SetWord(8, uint32_t(it->second));
    long rc = TreeAdd(kTreeMsg, it->first, 1, add);
    if (long x = rc == 0 && xtree_slot >= 0 ? TreeAdd(xtree_slot, it->first, it->second) : 0; x != 0 && x != 1) rc = x;
    if (rc != 0) {
      eprint("XmanAddNew(): Could not enter the header (%s) of (%s) in the index (%ld)\r\n", it->first.c_str(),
             grp[nr].grp_name.c_str(), rc);
      return -1;
    }
  }
  if (!missing.empty())
    eprint("XmanAddNew(): %ld counted headers of (%s) were missing in the index; entered now\r\n", long(missing.size()),
           grp[nr].grp_name.c_str());
  return long(missing.size());
}

namespace {

// One add operation: the open files of the group and the per-line step.
struct Filing {
  const char* file = "";
  int flags = 0;
  int nr = 0;
  GroupHeaderCopy gp;  // the group's header numbers while the batch goes in
  long code = 0;
  uint32_t bit = 0;
  std::string head_path, idx_path;
  File head, idx;
  int64_t offset = 0;
  bool xtree = false;
  // Lines and index entries not yet written. They go out together, the
  // index entries first: a process killed in between leaves entries past
  // the counted ones (which the next filing cuts off with their lines),
  // never header bytes without entries.
  std::string head_buf, idx_buf;
  static constexpr size_t kFlushAt = 1 << 18;

  // 0, or the failure result.
  int Flush() { return WriteHeaderBuffers(idx.get(), idx_buf, idx_path, head.get(), head_buf, head_path); }

  // Held tree changes (batches): the counters as last committed, so a
  // chunk whose commit fails is taken back whole.
  bool failed = false;  // a commit went wrong
  long first0 = 0, last0 = 0, ctr0 = 0, unread0 = 0, new0 = 0;

  void Hold() {
    first0 = gp.gp_xov_first;
    last0 = gp.gp_xov_last;
    ctr0 = gp.gp_xov_ctr;
    unread0 = grp[nr].grp_unread;
    new0 = grp[nr].grp_new;
    TreeHold(kTreeMsg);
    if (xtree) TreeHold(kTreeXpost);
  }
  // Enough held in memory for one chunk.
  bool Full() const {
    constexpr size_t kChunkBlocks = 32768;  // 32 Mbyte of tree blocks
    return TreeHeldBlocks(kTreeMsg) >= kChunkBlocks;
  }
  // Writes a chunk in the order a killed process can recover from: the
  // index entries and header lines, the group's counters, then the trees. Killed
  // before the counters, the next filing cuts the files back to them and
  // the batch goes in again; killed before the tree, lines of the chunk
  // may come in a second time, but none is lost. `more`: the next chunk
  // follows (holding goes on). 0 or a failure result.
  int Commit(bool more) {
    // Each header filed since the last commit took one number and one count.
    assert(gp.gp_xov_last - last0 == gp.gp_xov_ctr - ctr0 && gp.gp_xov_last >= last0);
    if (int rc = Flush(); rc != 0) {
      failed = true;
      return rc;
    }
    if (WriteGroupHeader(gp) != 0) {
      eprint("XmanAddNew(): cannot write the counters of (%s)\r\n", grp[nr].grp_name.c_str());
      failed = true;
      return -1;
    }
    // The cross-post tree first: should the index's commit then fail, the
    // lines go in again later and only find their cross-post entries there.
    long rc = xtree ? TreeCommit(kTreeXpost) : 0;
    if (rc == 0) rc = TreeCommit(kTreeMsg);
    if (rc != 0) {
      eprint("XmanAddNew(): Fatal Error(%ld) in MainTree. Repair necessary!\r\n", rc);
      failed = true;
      return -1;
    }
    if (more) Hold();
    return 0;
  }
  // After a failed commit: the trees, counters and files as last committed.
  void Rewind() {
    TreeDrop(kTreeMsg);
    if (xtree) TreeDrop(kTreeXpost);
    gp.gp_xov_first = first0;
    gp.gp_xov_last = last0;
    gp.gp_xov_ctr = ctr0;
    grp[nr].grp_unread = unread0;
    grp[nr].grp_new = new0;
    WriteGroupHeader(gp);
    TrimToCommitted(nr, head_path, idx_path);
  }

  // 0 go on, or the batch's failure result.
  int Line(std::string_view line) {
    std::string_view id;
    const char* why = nullptr;
    if (!MsgIdOf(line, id, why)) {
      eprint(why, file, std::string(line).c_str());
      return 0;
    }
    TreeRecord rec;
    long found = TreeFind(kTreeMsg, id, rec);
    if (found < 0) {
      eprint("XmanAddNew(): Unknown Error(%ld) in MainTree. Repair necessary!\r\n", found);
      return -1;
    }
    uint32_t status = found ? rec.Word(0) : 0;
    bool known = found && (status & kKnownBits);
    bool xpost = false;
    if (known && xtree && long(int32_t(rec.Word(4))) != code) {
      // Filed in another group and not yet here: a cross-post. A header
      // already filed in this group never comes in twice.
      long local = TreeFind(kTreeXpost, id);
      if (local < 0) {
        eprint("Fatal Error in LocMsgTree - Seeking msgid  (%s)\r\n", std::string(id).c_str());
        return -1;
      }
      xpost = local == 0;
    }
    bool move = (flags & 6) == 6;
    if (known && !xpost && !move) {
      long rc = TreeUpdatePos(kTreeMsg, id, long(rec.Word(12) | bit), 12);
      if (rc != 0) {
        eprint("XmanAddNew(): Fatal Error(%ld) in MainTree during ServercodeUpdate. Repair necessary!\r\n", rc);
        return -1;
      }
      if ((flags & 2) && (status & (0x002 | 0x080)) && !(status & 0x008))
        eprint("Duplicate Article downloaded! (%s) Not added to tree/header \r\n", std::string(id).c_str());
      return 0;
    }
    if (offset > INT32_MAX - int64_t(line.size()) - 64) {
      eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", EFBIG, head_path.c_str());
      return -2;
    }

    long number = ++gp.gp_xov_last;
    ++gp.gp_xov_ctr;
    if (gp.gp_xov_first == 0) gp.gp_xov_first = number;
    ++grp[nr].grp_unread;
    ++grp[nr].grp_new;
    grp[nr].grp_dirty = 1;

    long rc = 0;
    if (xpost) {
      rc = TreeUpdatePos(kTreeMsg, id, long(status | 0x201), 0);
      if (rc == 0) rc = TreeUpdatePos(kTreeMsg, id, long(rec.Word(12) | bit), 12);
    } else if (move && found) {
      // The record follows the header to its new group, status, group and
      // number in one write as everywhere, so a kill leaves no torn record.
      ArticleRecord moved;
      moved.status = kStHeader;
      moved.group = int32_t(code);
      moved.number = int32_t(number);
      rc = ArticleWrite(id, moved);
    } else if (found) {
      rc = TreeUpdatePos(kTreeMsg, id, long(status | 0x001), 0);  // cancelled before it arrived
    } else {
      TreeRecord add;
      add.SetWord(4, uint32_t(code));
      add.SetWord(8, uint32_t(number));
      add.SetWord(12, bit);
      rc = TreeAdd(kTreeMsg, id, 1, add);
    }
    if (rc != 0) eprint("-Could not Add new msgid to tree (%ld)!-", rc);
    if (xtree) {
      long x = TreeAdd(kTreeXpost, id, number);
      if (x == 1) {
        wprint("XmanAddNew(): MsgId already in local !xtree: %s\r\n", std::string(id).c_str());
      } else if (x != 0) {
        eprint("FATAL! Could not Add new msgid (%s) to LocMsg (%ld)!\r\n", std::string(id).c_str(), x);
        return -1;
      }
    }

    uint32_t off = uint32_t(offset);
    for (int i = 0; i < 4; ++i) idx_buf += char(uint8_t(off >> (8 * i)));
    size_t tab = line.find('\t');
    size_t before = head_buf.size();
    head_buf += kHeadPrefix;
    head_buf += '\t';
    char num[24];
    head_buf.append(num, size_t(std::snprintf(num, sizeof num, "%ld", number)));
    head_buf += line.substr(tab);
    head_buf += "\r\n";
    offset += int64_t(head_buf.size() - before);
    if (head_buf.size() >= kFlushAt) return Flush();
    return 0;
  }
};

void BatchError(const char* what, const char* file, const char* line) {
  eprint("XmanAddNew: Error {%s} in XoverFile(%s)\r\n", what, file);
  eprint("Line-Content: {%s}\r\n", line ? line : "<null>");
}

// A line of the batch without its line end; false at the end of the file.
// Lines longer than kXoverPiece come in pieces of that size.
bool NextLine(FILE* f, char* buf, std::string_view& line) {
  if (!std::fgets(buf, int(kXoverPiece + 1), f)) return false;
  size_t n = std::strlen(buf);
  if (n && buf[n - 1] == '\n') --n;
  if (n && buf[n - 1] == '\r') --n;
  line = std::string_view(buf, n);
  return true;
}

// Keeps or deletes a batch that went in completely.
int BatchDone(const char* file, std::string_view group) {
  std::string path(file);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    eprint("No path in XOver-FileName, Cannot expire it (%s)\r\n", file);
    return 11;
  }
  if (flag_keep_headers) {
    std::string dir = plat::JoinPath(plat::PathIn(plat::Dir::Start, "expired.xov"), group);
    plat::MakeDirs(dir);
    std::string target = plat::JoinPath(dir, path.substr(slash + 1));
    int rc = plat::MoveNoReplace(path, target);
    for (int i = 1; rc == EEXIST && i < 100; ++i) rc = plat::MoveNoReplace(path, target + "_" + std::to_string(i));
    if (rc != 0) {
      eprint("Cannot expire the done Xover-file (%s)->(%s). [code:%d]\r\n", file, target.c_str(), rc);
      return 12;
    }
    return 0;
  }
  if (plat::RemoveFile(path) != 0) {
    eprint("Cannot remove the Xover-file (%s)\r\n", file);
    return 121;
  }
  return 0;
}

}  // namespace

int XmanAddNew(const char* file, int flags, std::string_view single, std::string_view single_server,
               std::string_view single_group) {
  if (!file) file = "";
  File batch;
  std::unique_ptr<char[]> buf(new char[kXoverPiece + 2]);
  std::string server, group;
  std::string_view line;
  if (!(flags & 2)) {
    batch.reset(copen(file, "rb"));
    if (!batch) {
      eprint("XmanAddNew: Could not open the fresh Xover-File (%s)\r\n", file);
      return 1;
    }
    std::setvbuf(batch.get(), nullptr, _IOFBF, 1 << 16);
    if (!NextLine(batch.get(), buf.get(), line)) {
      BatchError("Missing Server-Line", file, nullptr);
      return 2;
    }
    if (line.substr(0, 8) != "Server: ") {
      BatchError("Defective Server-Line (1)", file, std::string(line).c_str());
      return 2;
    }
    server = line.substr(8);
    if (!NextLine(batch.get(), buf.get(), line)) {
      BatchError("Missing Newsgroup-Line", file, nullptr);
      return 2;
    }
    if (line.substr(0, 11) != "Newsgroup: ") {
      BatchError("Defective Newsgroup-Line (2)", file, std::string(line).c_str());
      return 2;
    }
    group = line.substr(11);
  } else {
    server = single_server;
    group = single_group;
  }

  Filing f;
  if (ReadGroupHeader(group, f.gp) != 0) {
    BatchError("Newsgroup not found", file, group.c_str());
    return 2;
  }
  f.file = file;
  f.flags = flags;
  f.nr = f.gp.gp_lastnr;
  f.code = grp[f.nr].grp_code;
  f.head_path = GroupFile(grp[f.nr].grp_name, "x-head.dat");
  f.idx_path = GroupFile(grp[f.nr].grp_name, "x-idx.dat");
  TrimToCommitted(f.nr, f.head_path, f.idx_path);
  f.head.reset(copen(f.head_path.c_str(), "ab"));
  if (!f.head) {
    plat::MakeDirs(GroupDir(grp[f.nr].grp_name));
    f.head.reset(copen(f.head_path.c_str(), "ab"));
  }
  if (!f.head) {
    eprint("Cannot append to header-file(%s)\r\n", f.head_path.c_str());
    return 3;
  }
  f.offset = plat::FileSize(f.head_path);
  f.idx.reset(copen(f.idx_path.c_str(), "ab"));
  if (!f.idx) {
    eprint("Cannot append to index-file(%s)\r\n", f.idx_path.c_str());
    return 3;
  }
  std::setvbuf(f.head.get(), nullptr, _IONBF, 0);  // Filing buffers both itself
  std::setvbuf(f.idx.get(), nullptr, _IONBF, 0);
  f.bit = ServerBitByName(server);

  if (flag_xpost) {
    std::string xpath = GroupFile(grp[f.nr].grp_name, "!xtree.dat");
    if (TreeIsOpen(kTreeXpost)) TreeClose(kTreeXpost);  // left open by an earlier failure
    f.xtree = TreeOpenOrNew(kTreeXpost, xpath, 4) == 0;
    if (!f.xtree) eprint("Could not open the LocalXtree(%s)\r\n", xpath.c_str());
  }

  // Tree changes are held in memory and committed after the lines they
  // index and the counters that count them (in chunks for a batch). A
  // single line goes the same way: with its tree entry written first, a
  // kill before the counters would leave a header the tree knows and the
  // next filing cuts off.
  RollForwardHeaders(f.nr, f.head_path, f.idx_path, f.xtree ? kTreeXpost : -1);

  int result = 0;
  f.Hold();
  if (flags & 2) {
    result = f.Line(single);
  } else {
    while (result == 0 && NextLine(batch.get(), buf.get(), line)) {
      if (line.empty() || line.front() == '.') continue;
      result = f.Line(line);
      if (result == 0 && f.Full()) result = f.Commit(true);
    }
  }
  // What went in before a failing line is kept, as it would be line by line.
  if (!f.failed) {
    int rc = f.Commit(false);
    if (result == 0) result = rc;
  }
  if (f.failed) f.Rewind();  // a chunk that could not be written is taken back

  if (f.xtree) TreeClose(kTreeXpost);
  FILE* h = f.head.release();
  if (cclose(h) != 0 && result == 0) {
    eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, f.head_path.c_str());
    result = -2;
  }
  FILE* x = f.idx.release();
  if (cclose(x) != 0 && result == 0) {
    eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, f.idx_path.c_str());
    result = -1;
  }
  batch.reset();
  if (result == 0 && !(flags & 2)) result = BatchDone(file, grp[f.nr].grp_name);
  return result;
}

int XmanAddAll(std::string_view group) {
  std::string g(group);
  int n = GetGroupNumber(group);
  if (n == 0) {
    eprint("XmanAddAll(%s): Newsgroup not found\r\n", g.c_str());
    return 2;
  }
  if (grp[n].grp_newxover > 0) return 0;  // its batches wait for the overview analysis
  std::string dir = GroupDir(grp[n].grp_name);
  std::vector<std::string> files = plat::ScanDir(dir, "*.xov", plat::ScanKind::Files);
  if (files.empty()) {
    print("XmanAddAll(%s): Nothing found. No new headers found !\r\n", g.c_str());
    return 1;
  }
  if (files.size() > 1000) files.resize(1000);
  for (const std::string& name : files) {
    std::string path = plat::JoinPath(dir, name);
    int rc = XmanAddNew(path.c_str(), 0);
    if (rc == 0) continue;
    // Moved aside, so one bad batch never blocks the group's later ones.
    if (plat::FileExists(path)) {
      std::string aside = path + ".err";
      int e = plat::MoveNoReplace(path, aside);
      for (int i = 1; e == EEXIST && i < 100; ++i)
        e = plat::MoveNoReplace(path, path + "_" + std::to_string(i) + ".err");
      eprint("XmanAddAll(%s): Batch failed (%d), moved aside: %s.err [code:%d]\r\n", g.c_str(), rc, path.c_str(), e);
    }
    return rc;
  }
  return 0;
}
