// Marks on entries and how they are written back: the ten-character status
// prefix of the entry's line in its source file, the group counters and the
// message-id index.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "reader/xlist.h"
#include "reader/xlist_internal.h"
#include "store/article_record.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"
#include "upstream/headers/analysis.h"

namespace {

// Flags that live in the prefix.
constexpr uint32_t kStored = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x8000 | 0x20000;

// Closes the descriptor when it goes out of scope, so every return in InfoFlag releases the file.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Accepts only '+' or '*', then nine characters each from '0' to '0'+15, then a TAB at position
// 10, matching what PrefixOf and FlagsOfPrefix use.
bool IsPrefix(std::string_view p) {
  if (p.size() < kHeadPrefixLen || (p[0] != '+' && p[0] != '*') || p[10] != '\t') return false;
  for (int i = 1; i < 10; ++i)
    if (uint8_t(p[i]) < '0' || uint8_t(p[i]) > '0' + 15) return false;
  return true;
}

// The message-id field of a header line that begins with its prefix.
std::string_view LineMsgId(std::string_view line) {
  // After the prefix, four TABs are skipped (number, subject, from, date), leaving the message-id
  // as the fifth field.
  size_t p = kHeadPrefixLen;
  for (int i = 0; i < 4; ++i) {
    p = line.find('\t', p);
    if (p == std::string_view::npos) return {};
    ++p;
  }
  size_t end = line.find_first_of("\t\r\n", p);
  return line.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
}

// Finds the line of `msgid` in the file again (the file was rewritten since
// the list was loaded): its offset, or -1.
int64_t FindLineOf(int fd, std::string_view msgid) {
  // Reads the whole file from offset 0 with pread, then returns the start offset of the first
  // prefixed line carrying msgid; that offset is where its prefix begins.
  std::string text;
  char buf[65536];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    text.append(buf, size_t(n));
    off += n;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (IsPrefix(line) && LineMsgId(line) == msgid) return int64_t(pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return -1;
}

// An entry counts as available when it is stored locally or has an article number.
bool Available(long e) { return (xlist.xl_flags[e] & kXlLocal) || xlist.xl_nr[e] != 0; }

// Turns a display position into an entry through xl_index; positions outside 1 to xlanz give 0.
long EntryAt(long position) { return position >= 1 && position <= xlist.xlanz ? xlist.xl_index[position] : 0; }

}  // namespace

// Overwrites the first ten bytes of the entry's line in the source file with the prefix for flags,
// then mirrors the change in xl_block. It returns -1 for a bad entry or an I/O error, 1 when the
// line is no longer in the file, and 0 otherwise. The 0 also covers entries without a file
// position, which are left untouched.
int InfoFlag(const char* msgid, uint32_t flags, int, long entry) {
  if (entry < 1 || entry > xlist.xlanz) return -1;
  if (xlist.xl_pos[entry] < 0) {
    print("InfoFlag(%s) ignored on msg-list\r\n", msgid);
    return 0;
  }
  std::string path = XoverSourcePath(xlist.xov_grpname, xlist.xov_localflag);
  Fd f{open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) {
    eprint("InfoFlag(%s): Cannot access the Xover file [code:%d]\r\n", msgid, errno);
    return -1;
  }
  // The line must still be this entry's: a file rewritten since the load
  // (expire, repair) has other lines at the remembered offset.
  std::string_view want = XlMsgId(entry);
  char buf[8192];
  // A short read still goes on to the check below, which fails unless the whole prefix and
  // message-id fit in what was read.
  ssize_t n = pread(f.fd, buf, sizeof buf, xlist.xl_pos[entry]);
  if (n < 0) {
    eprint("InfoFlag(%s): Cannot seek in the Xover file [code:%d]\r\n", msgid, errno);
    return -1;
  }
  std::string_view line(buf, size_t(n));
  if (!(IsPrefix(line) && LineMsgId(line) == want)) {
    int64_t at = FindLineOf(f.fd, want);
    if (at < 0) {
      print("InfoFlag(): Cannot update header-list. Item was deleted. Ignored.\r\n");
      return 1;
    }
    print("InfoFlag(%s): header file changed since loading, line found again\r\n", msgid);
    // The new offset is kept, so later writes for this entry go straight to the moved line.
    xlist.xl_pos[entry] = at;
  }
  // Only the bits in kStored reach the file; all other flags exist only in memory.
  std::string prefix = PrefixOf(flags & kStored);
  // Exactly ten bytes are written, so the TAB at position 10 and the line's length stay as they
  // were.
  if (pwrite(f.fd, prefix.data(), 10, xlist.xl_pos[entry]) != 10) {
    eprint("InfoFlag(%s): Cannot write tn the Xover file [code:%d]\r\n", msgid, errno);
    return -1;
  }
  // xl[e] points past the prefix, so the in-memory prefix starts kHeadPrefixLen bytes earlier. The
  // '+' or '*' test keeps lines that never had a prefix from being overwritten.
  size_t b = xlist.xl[entry] >= kHeadPrefixLen ? xlist.xl[entry] - kHeadPrefixLen : 0;
  if (b + 10 <= xlist.xl_block.size() && (xlist.xl_block[b] == '+' || xlist.xl_block[b] == '*'))
    xlist.xl_block.replace(b, 10, prefix);
  return 0;
}

namespace {
// Writes `flags` for entry e; on failure the status names the command and
// the entry keeps its flags.
bool Write(long e, uint32_t flags, const char* what) {
  // InfoFlag's 1 (line gone) also counts as a failure. xl_flags changes only after the file write
  // has succeeded.
  std::string id(XlMsgId(e));
  int r = InfoFlag(id.c_str(), flags, 0, e);
  if (r < 0) {
    xlist.xov_status = std::string(what) + ": TreeUpdate failed - REPAIR!";
    return false;
  }
  if (r > 0) {
    xlist.xov_status = "Internal error - Refresh!";
    return false;
  }
  xlist.xl_flags[e] = flags;
  return true;
}

// Marks the group record as changed so its counters get saved.
void CountersChanged() {
  if (xlist.xov_grpnr > 0) grp[xlist.xov_grpnr].grp_dirty = 1;
}
}  // namespace

// Counters never drop below 0. The group's counter changes only when the list was loaded from the
// group's own file (kSrcGroup).
void gUnread(long) {
  if (xlist.xlunread > 0) --xlist.xlunread;
  if (xlist.xov_grpnr > 0 && xlist.xov_localflag == kSrcGroup && grp[xlist.xov_grpnr].grp_unread > 0)
    --grp[xlist.xov_grpnr].grp_unread;
  CountersChanged();
}

// grp_new always drops by one. The unread counters drop only when the entry was not yet read, so
// deleting a read entry leaves them alone.
void gDelete(long e) {
  if (xlist.xov_grpnr > 0 && xlist.xov_localflag == kSrcGroup) {
    if (grp[xlist.xov_grpnr].grp_new > 0) --grp[xlist.xov_grpnr].grp_new;
    if (!(xlist.xl_flags[e] & kXlRead) && grp[xlist.xov_grpnr].grp_unread > 0) --grp[xlist.xov_grpnr].grp_unread;
  }
  if (!(xlist.xl_flags[e] & kXlRead) && xlist.xlunread > 0) --xlist.xlunread;
  CountersChanged();
}

namespace {
// Undoes the counters of a read or deleted entry that becomes live again.
void Revive(long e) {
  // Raises grp_new only for a deleted entry, and the unread counters for a read or deleted one.
  // The caller must make the old state visible in xl_flags first.
  uint32_t f = xlist.xl_flags[e];
  if (xlist.xov_grpnr > 0 && xlist.xov_localflag == kSrcGroup) {
    if (f & kXlDeleted) ++grp[xlist.xov_grpnr].grp_new;
    if (f & (kXlRead | kXlDeleted)) ++grp[xlist.xov_grpnr].grp_unread;
  }
  if (f & (kXlRead | kXlDeleted)) ++xlist.xlunread;
  CountersChanged();
}
}  // namespace

// Returns 1 for no entry, -1 when the write fails, and 0 on success. The counters drop only on a
// real change from unread, so marking twice counts once.
int XoverMarkRead(long position) {
  long e = EntryAt(position);
  if (!e) return 1;
  bool was_read = xlist.xl_flags[e] & kXlRead;
  if (!Write(e, xlist.xl_flags[e] | kXlRead, "Read")) return -1;
  if (!was_read) gUnread(e);
  return 0;
}

// Acts on the current position xlact and does nothing (returning 0) when the markread setting is
// off, the article is not available, or it is already read.
int MarkRead() {
  long e = EntryAt(xlist.xlact);
  if (!e || !markread || !Available(e) || (xlist.xl_flags[e] & kXlRead)) return 0;
  return XoverMarkRead(xlist.xlact);
}

int XoverMarkUnread(long position) {
  long e = EntryAt(position);
  if (!e) return 1;
  bool was_read = xlist.xl_flags[e] & kXlRead;
  if (!Write(e, xlist.xl_flags[e] & ~kXlRead, "Unread")) return -1;
  // kXlRead is put back for a moment so Revive sees the entry as read and restores the counters,
  // then it is cleared again.
  if (was_read) {
    xlist.xl_flags[e] |= kXlRead;
    Revive(e);
    xlist.xl_flags[e] &= ~kXlRead;
  }
  return 0;
}

// The article store's kStKeep is changed too when a record exists; failing to write it is only
// logged. The entry's own keep mark is written either way.
int XoverMarkKeep(long position, bool on) {
  long e = EntryAt(position);
  if (!e) return 1;
  std::string id(XlMsgId(e));
  ArticleRecord rec;
  if (ArticleFind(id, rec) == 1) {
    rec.status = on ? rec.status | kStKeep : rec.status & ~uint32_t(kStKeep);
    if (ArticleWrite(id, rec) != 0) eprint("MarkKeep: TreeUpdate(%s) failed: [%ld]\r\n", id.c_str(), 1L);
  }
  return Write(e, on ? xlist.xl_flags[e] | kXlKept : xlist.xl_flags[e] & ~kXlKept, "Keep") ? 0 : -1;
}

int XoverMarkIgnore(long position, bool on) {
  long e = EntryAt(position);
  if (!e) return 1;
  return Write(e, on ? xlist.xl_flags[e] | kXlIgnored : xlist.xl_flags[e] & ~kXlIgnored, "Ignore") ? 0 : -1;
}

// An entry that is already deleted returns 1, so the counters are never lowered twice for it.
int XoverMarkDelete(long position) {
  long e = EntryAt(position);
  if (!e || (xlist.xl_flags[e] & kXlDeleted)) return 1;
  if (!Write(e, xlist.xl_flags[e] | kXlDeleted, "Delete")) return -1;
  xlist.xl_flags[e] &= ~kXlDeleted;
  gDelete(e);
  xlist.xl_flags[e] |= kXlDeleted;
  return 0;
}

// Returns the first reason that hides the entry: 1 for read, good or bad authors, 2 for later
// multipart parts, 64 for cancels. The reason is also stored in xl_hidden. With xover_visi set,
// the function returns 0 but still runs every rule. Each rule then overwrites xl_hidden, and
// kXlGood, kXlKill and kXlServerKill still get set.
int CheckHidden(long e) {
  int hide = 0;
  auto rule = [&](int why) {
    if (!xlist.xl_hidden[e] || xlist.xover_visi) xlist.xl_hidden[e] = uint8_t(why);
    if (!xlist.xover_visi && !hide) hide = why;
  };
  if (hide_read && (xlist.xl_flags[e] & kXlRead)) {
    rule(1);
    if (!xlist.xover_visi) return hide;
  }
  if (hide_multi && (xlist.xl_flags[e] & kXlLaterPart)) {
    rule(2);
    if (!xlist.xover_visi) return hide;
  }
  std::string_view from = XlFrom(e);
  bool good = IsGoodAuthor(from);
  if (good) {
    xlist.xl_flags[e] |= kXlGood;
    if (hide_good) {
      rule(1);
      if (!xlist.xover_visi) return hide;
    }
  }
  // Cancelled entries by a good author are not hidden by this rule.
  if (hide_cancelled && (xlist.xl_flags[e] & kXlCancelled) && !good) {
    rule(64);
    if (!xlist.xover_visi) return hide;
  }
  // Kill entries match anywhere in From; server-kill entries match anywhere in the message-id.
  for (const std::string& k : xlist.xov_filters.kill)
    if (from.find(k) != std::string_view::npos) {
      xlist.xl_flags[e] |= kXlKill;
      break;
    }
  std::string_view mid = XlMsgId(e);
  for (const std::string& k : xlist.xov_filters.skill)
    if (mid.find(k) != std::string_view::npos) {
      xlist.xl_flags[e] |= kXlServerKill;
      break;
    }
  if (hide_bad && (xlist.xl_flags[e] & (kXlKill | kXlServerKill))) rule(1);
  return hide;
}

// A stored non-zero reason is returned without re-checking, while 0 is re-checked on each call. A
// cancelled entry that CheckHidden leaves visible is still given reason 64 here, and that reason
// is kept.
int XoverHidden(long e) {
  if (xlist.xover_visi) return 0;
  if (xlist.xl_hidden[e]) return xlist.xl_hidden[e];
  int h = CheckHidden(e);
  if (!h && hide_cancelled && (xlist.xl_flags[e] & kXlCancelled)) h = xlist.xl_hidden[e] = 64;
  return h;
}

// Closing first keeps at most one tree open in the slot. The tree stays closed when the setting is
// off, there is no group (n <= 0), the file is missing, or TreeOpen fails.
void FileTreeOpen(int n) {
  FileTreeClose();
  if (!xov_check_filenames || n <= 0) return;
  std::string path = FileTreePath(grp[n].grp_ownfile, GroupDir(grp[n].grp_name), grp[n].grp_ownfilename, grp[n].grp_name, n);
  xlist.xov_filetree = plat::FileExists(path) && TreeOpen(kReaderFileSlot, path) == 0;
}

void FileTreeClose() {
  if (xlist.xov_filetree) TreeClose(kReaderFileSlot);
  xlist.xov_filetree = false;
}

void FileNameCheck(long e) {
  if (!xlist.xov_filetree) return;
  std::string_view subject = XlSubject(e);
  if (subject.find('.') == std::string_view::npos) return;
  // A subject starting with "re:" (any case) is skipped when the numeric field 6 is below 10000. A
  // missing field reads as 0, so such a subject is skipped.
  if (subject.size() >= 3 && strncasecmp(subject.data(), "re:", 3) == 0 &&
      atol(std::string(XlField(e, 6)).c_str()) < 10000)
    return;
  std::string name = SubjectFileName(subject);
  if (name.empty() || TreeFind(kReaderFileSlot, name) <= 0) return;
  xlist.xl_flags[e] |= kXlFileKnown;
  const std::string low = plat::AsciiLower(subject);
  size_t at = low.find(name);
  // The flag is set whenever the tree holds the name. The position and length are stored only when
  // both fit in a byte; otherwise xl_file and xl_flen keep their values.
  if (at != std::string::npos && at < 256 && name.size() < 256) {
    xlist.xl_file[e] = uint8_t(at);
    xlist.xl_flen[e] = uint8_t(name.size());
  }
}

// Runs once per entry, guarded by kXlAnalysed, for entries not analysed during loading. When the
// look-up newly finds a cancel, hide_cancelled is on and the author is not good, the cancel is
// written to the file. The entry is then counted as deleted and hidden with reason 64.
int XoverAnalysis(long e) {
  if (e < 1 || e > xlist.xlanz || (xlist.xl_flags[e] & kXlAnalysed)) return 0;
  CheckHidden(e);
  bool was_cancelled = xlist.xl_flags[e] & kXlCancelled;
  XoverLookup(e, true);
  if (!was_cancelled && (xlist.xl_flags[e] & kXlCancelled) && hide_cancelled && !IsGoodAuthor(XlFrom(e))) {
    std::string id(XlMsgId(e));
    InfoFlag(id.c_str(), kXlCancelled, 0, e);
    gDelete(e);
    xlist.xl_hidden[e] = 64;
  }
  FileNameCheck(e);
  xlist.xl_flags[e] |= kXlAnalysed;
  return 0;
}
