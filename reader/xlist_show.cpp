// XoverShow: one source file becomes the header list.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/question.h"
#include "core/settings.h"
#include "platform/files.h"
#include "reader/xlist.h"
#include "reader/xlist_internal.h"
#include "store/article_record.h"
#include "store/groups.h"

// Collected warnings are shown together in one Notify at the end of XoverShow.
void LoadWarn(const char* text) {
  print("%s", text);
  xlist.xov_loadwarn += text;
}

// A missing record is logged and leaves the entry as it was. keep_flag chooses whether the store's
// keep status sets kXlKept. Expired articles become ignored.
void XoverLookup(long e, bool keep_flag) {
  ArticleRecord rec;
  std::string id(XlMsgId(e));
  int r = ArticleFind(id, rec);
  if (r != 1) {
    print("Msg-Tree defective: Cannot find %s\r\n", id.c_str());
    return;
  }
  if (rec.status & (kStHeader | kStFile | kStBase)) xlist.xl_server[e] = rec.servers;
  if (rec.status & kStCrosspost) xlist.xl_flags[e] |= kXlCrossPost;
  if (keep_flag && (rec.status & kStKeep)) xlist.xl_flags[e] |= kXlKept;
  if (ArticleOnDisk(rec.status)) {
    // Base-stored records are expected to hold a negative group and a non-positive number. Both
    // are negated into xl_nr and xl_data, and any other values are logged first.
    if (rec.status & kStBase) {
      if (rec.group >= 0 || rec.number > 0)
        print("Invalid DataTree Entry:  file:%d, offset:%d\r\n", int(rec.group), int(rec.number));
      xlist.xl_nr[e] = -rec.group;
      xlist.xl_data[e] = -rec.number;
      xlist.xl_flags[e] |= kXlLocal | kXlInBase;
    } else {
      if (rec.number == 0) print("MessageTree indicates Article, but # is Zero! %s\r\n", id.c_str());
      xlist.xl_flags[e] |= kXlLocal;
      xlist.xl_nr[e] = rec.number;
    }
  }
  if (rec.status & kStCancelled) {
    xlist.xl_flags[e] |= kXlCancelled;
    if (hide_cancelled && !IsGoodAuthor(XlFrom(e))) xlist.xl_hidden[e] = 64;
  }
  if (rec.status & kStExpired) xlist.xl_flags[e] |= kXlIgnored;
}

// Asking again for the group and source already shown, with entries, returns 0 without reloading.
// It returns 1 for an unknown group, 2 when the file is too large or unreadable, and 0 otherwise,
// empty groups included.
int XoverShow(std::string_view group, int source) {
  if (source == xlist.xov_localflag && group == xlist.xov_grpname && xlist.xlanz > 0) return 0;
  GroupDataWriteAll(1);
  XoverLoadTimeZone();
  XoverClear();
  xlist.xov_loadwarn.clear();
  xlist.xov_hidden_msgs = xlist.xov_hidden_cancels = xlist.xov_duplicates = 0;
  xlist.xov_grpname = std::string(group);
  xlist.xov_localflag = source;
  // Sources below 10 belong to a group and need its number; other sources get 0.
  xlist.xov_grpnr = source < 10 ? GetGroupNumber(group) : 0;
  int n = xlist.xov_grpnr;
  if (source < 10 && n == 0) {
    xlist.xov_status = "Unknown group.";
    return 1;
  }
  if (n > 0) plat::MakeDirs(GroupDir(grp[n].grp_name));
  long skip = 0;
  // The oldest headers are dropped so that the newest remain. For example, grp_new exceeding
  // kMaxXlines by 300 skips the first 300 kept lines.
  if (source != kSrcGroupAll && n > 0 && grp[n].grp_new > kMaxXlines) {
    skip = grp[n].grp_new - kMaxXlines;
    LoadWarn(FormatLine("Xover: Too many headers: Skipping the first %ld. Please use expiry.\r\n", skip).c_str());
  }
  FileTreeOpen(n);
  std::string path = XoverSourcePath(group, source);
  if (!plat::FileExists(path)) {
    print("XoverShow(%s): No Xover-files found (group is empty)!\r\n", xlist.xov_grpname.c_str());
    if (source == kSrcGroup && n > 0) {
      grp[n].grp_new = grp[n].grp_unread = 0;
      grp[n].grp_dirty = 1;
    }
    xlist.xov_status = "Group is empty.";
    return 0;
  }
  // The filters must be loaded before the entries, since CheckHidden and IsGoodAuthor run during
  // the load.
  XoverReadGoodKill();
  // Entries point into the block with 32-bit offsets.
  if (plat::FileSize(path) >= int64_t(UINT32_MAX)) {
    xlist.xov_status = "Out of memory. Cannot display headers.";
    eprint("%s\r\n", xlist.xov_status.c_str());
    return 2;
  }
  int64_t file_size = 0;
  if (!plat::ReadHead(path, SIZE_MAX, xlist.xl_block, file_size)) {
    xlist.xov_status = "Error in reading header-file.";
    eprint("%s\r\n", xlist.xov_status.c_str());
    return 2;
  }
  if (xlist.xl_block.empty()) {
    print("XoverShow(%s): No headers found. Group is empty!\r\n", xlist.xov_grpname.c_str());
    xlist.xov_status = "Group is empty.";
    return 0;
  }
  // Lines end with LF; an upper bound of the entry count sizes the arrays.
  size_t lines = 1;
  // Counts LF bytes plus one. "a\nb\n" gives 3, an upper bound, since empty and dropped lines make
  // no entries.
  for (const char* p = xlist.xl_block.data();
       (p = static_cast<const char*>(memchr(p, '\n', xlist.xl_block.data() + xlist.xl_block.size() - p))); ++p)
    ++lines;
  // The extra slot is entry 0, which entries never use.
  size_t cap = std::min<size_t>(lines, kMaxXlines) + 1;
  // Every field of an entry is set when the entry is made.
  for (auto* v : {&xlist.xl, &xlist.xl_mid, &xlist.xl_ref, &xlist.xl_subject, &xlist.xl_flags, &xlist.xl_server})
    v->resize(cap);
  for (auto* v : {&xlist.xl_pos, &xlist.xl_date, &xlist.xl_sort}) v->resize(cap);
  for (auto* v : {&xlist.xl_nr, &xlist.xl_data, &xlist.xl_reflevel, &xlist.xl_left, &xlist.xl_back, &xlist.xl_index})
    v->resize(cap);
  for (auto* v : {&xlist.xl_hidden, &xlist.xl_mpstatus, &xlist.xl_file, &xlist.xl_flen}) v->resize(cap);

  const char* base = xlist.xl_block.data();
  const size_t size = xlist.xl_block.size();
  size_t off = 0;
  long skipped = 0;
  bool full = false;
  // line_off is kept before off moves on, because all stored offsets are relative to the block.
  // Empty lines and lines starting with '.' count neither as entries nor towards skip.
  while (off < size) {
    const char* s = base + off;
    const char* nl = static_cast<const char*>(memchr(s, '\n', size - off));
    size_t len = nl ? size_t(nl - s) : size - off;
    size_t line_off = off;
    off += len + 1;
    if (len && s[len - 1] == '\r') --len;
    if (len == 0 || s[0] == '.') continue;
    if (skipped < skip) {
      ++skipped;
      continue;
    }
    // Stops at the limit; the warning is added after the loop.
    if (xlist.xlanz >= kMaxXlines) {
      full = true;
      break;
    }
    uint32_t flags;
    size_t body = 0;
    int64_t pos = -1;
    // A line starting with '*' is taken as prefixed only when a TAB sits at position 10. Deleted
    // lines are dropped from the group's own file and shown as ignored from other sources.
    // Unprefixed lines count as read and keep position -1, so InfoFlag never writes to them.
    if (s[0] == '+' || (s[0] == '*' && len > 10 && s[10] == '\t')) {
      if (len < 11) continue;
      flags = FlagsOfPrefix(std::string_view(s, 10));
      if (flags & kXlDeleted) {
        if (source == kSrcGroup) continue;
        flags = (flags & ~kXlDeleted) | kXlIgnored;
      }
      body = 11;
      pos = int64_t(line_off);
    } else {
      flags = kXlRead;
    }
    // Fields by TAB: number, subject, from, date, message-id, references.
    size_t tabs[6];
    int nt = 0;
    // Records up to six TAB positions after the prefix. tabs[3] and tabs[4] bound the message-id.
    for (size_t i = body; nt < 6 && i < len; ++nt) {
      const char* t = static_cast<const char*>(memchr(s + i, '\t', len - i));
      if (!t) break;
      tabs[nt] = size_t(t - s);
      i = tabs[nt] + 1;
    }
    if (nt < 5) {
      std::string l(s, len);
      if (nt == 4)
        print("Tab behind MsgId not found\r\n(%s)\r\n", l.c_str());
      else
        print("Tab#%d not found!\r\n(%s)\r\n", nt + 1, l.c_str());
      continue;
    }
    // The message-id length is tabs[4]-tabs[3]-1, so ids of 0 or 1 characters drop the line.
    if (tabs[4] - tabs[3] - 1 <= 1) {
      std::string l(s, len);
      print("MsgIdLen<=1:%d (%s) line skipped !\r\nLine: %s\r\n", int(tabs[4] - tabs[3] - 1), xlist.xov_grpname.c_str(),
            l.c_str());
      continue;
    }
    std::string_view subject(s + tabs[0] + 1, tabs[1] - tabs[0] - 1);
    // The cut applies only to the tests below; the stored subject offset still covers the whole
    // field.
    if (subject.size() > 512) subject = subject.substr(0, 512);
    if (subject.rfind("cancel <", 0) == 0 && hide_cancel && source != kSrcOutbox && source != kSrcInbox) {
      ++xlist.xov_hidden_cancels;
      continue;
    }
    if (subject.rfind("cmsg file <", 0) == 0 || subject.rfind("cmsg icon <", 0) == 0) {
      if (hide_file) continue;
      if (read_file) flags |= kXlRead;
    }
    if (hide_reco && subject.rfind("cmsg recommend <", 0) == 0) continue;

    // The slot is filled before the duplicate test. xlanz is not advanced on a duplicate, so the
    // next line reuses the slot.
    long e = xlist.xlanz + 1;
    xlist.xl[e] = uint32_t(line_off + body);
    xlist.xl_subject[e] = uint32_t(line_off + tabs[0] + 1);
    xlist.xl_mid[e] = uint32_t(line_off + tabs[3] + 1);
    xlist.xl_ref[e] = tabs[4] + 1 < len && s[tabs[4] + 1] == '<' ? uint32_t(line_off + tabs[4] + 1) : 0;
    // Only group sources and the watch file are checked for duplicates. For a new id, the lookup
    // also inserts entry e into the hash.
    if ((source < 10 || source == kSrcWatch) && HashFindMsgid(XlMsgId(e), e)) {
      ++xlist.xov_duplicates;
      continue;
    }
    xlist.xlanz = e;
    xlist.xl_pos[e] = pos;
    xlist.xl_data[e] = -1;
    xlist.xl_index[e] = int32_t(e);
    xlist.xl_nr[e] = xlist.xl_reflevel[e] = xlist.xl_back[e] = 0;
    xlist.xl_server[e] = 0;
    xlist.xl_sort[e] = 0;
    xlist.xl_hidden[e] = xlist.xl_mpstatus[e] = xlist.xl_file[e] = xlist.xl_flen[e] = 0;
    // The part number is looked for only when the subject contains '/'. Part 1 is a first part. A
    // later part whose subject has ':' at index 2 and is neither joined nor marked bad is a later
    // part only when field 6 is at least 10000 or the line has fewer than six TABs.
    if (const int part = subject.find('/') != std::string_view::npos ? FindMultipartPos(subject).section : 0;
        part > 0) {
      if (part == 1)
        flags |= kXlFirstPart;
      else if (subject.size() < 3 || subject[2] != ':' || (flags & (kXlJoined | kXlJoinBad)))
        flags |= kXlLaterPart;
      else {
        // A reply carries the later-part mark only when it is large or
        // its line is cut short.
        if (nt < 6 || atol(s + tabs[5] + 1) >= 10000) flags |= kXlLaterPart;
      }
    }
    // At most 100 date characters are copied into a NUL-terminated buffer, then parsed with the
    // local zone offset into a sortable value.
    char date[101];
    size_t dl = std::min<size_t>(tabs[3] - tabs[2] - 1, 100);
    memcpy(date, s + tabs[2] + 1, dl);
    date[dl] = 0;
    xlist.xl_date[e] = ParseDate(date, xlist.cd_zone_minutes).Sortable();
    xlist.xl_flags[e] = flags;
    if (flags & kXlCancelled && hide_cancelled && !IsGoodAuthor(XlFrom(e))) {
      xlist.xl_hidden[e] = 64;
      ++xlist.xov_hidden_msgs;
    }
    // Entries without a file position, and all entries in sort mode 5, are analysed now; the
    // others wait for XoverAnalysis.
    if (pos < 0 || xlist.xov_sortmode == 5) {
      XoverLookup(e, false);
      FileNameCheck(e);
      CheckHidden(e);
      xlist.xl_flags[e] |= kXlAnalysed;
    }
    // Counted from the final flags, after any look-up above.
    if (!(xlist.xl_flags[e] & kXlRead)) ++xlist.xlunread;
  }
  if (full) LoadWarn(FormatLine("Maximum lines reached (%ld) - Time to expire\r\n", kMaxXlines).c_str());
  if (xlist.xov_duplicates)
    LoadWarn(FormatLine("XoverShow(%s): Detected %ld duplicates.\r\n", xlist.xov_grpname.c_str(), xlist.xov_duplicates)
                 .c_str());
  xlist.xlact = xlist.xlanz ? 1 : 0;
  // True only when every entry went through the hash, that is, for group sources and the watch
  // file.
  xlist.hash_complete = source < 10 || source == kSrcWatch;
  FastSort(xlist.xov_sortmode);
  if (source == kSrcGroup && n > 0) {
    // Skipped headers count as new, but dropped and duplicate lines do not. Changed counters are
    // written at once.
    long now_new = xlist.xlanz + skipped, now_unread = xlist.xlunread;
    if (grp[n].grp_new != now_new || grp[n].grp_unread != now_unread) {
      grp[n].grp_new = now_new;
      grp[n].grp_unread = now_unread;
      grp[n].grp_dirty = 1;
      GroupDataWrite(n);
    }
  }
  if (xlist.xov_hidden_cancels || xlist.xov_hidden_msgs) {
    print("Hidden:  %ld cancels, %ld messages.\r\n", xlist.xov_hidden_cancels, xlist.xov_hidden_msgs);
    std::string t =
        FormatLine("Hidden cancels: %ld, Hidden messages: %ld", xlist.xov_hidden_cancels, xlist.xov_hidden_msgs);
    xlist.xov_status = t;
    xlist.xov_loadwarn += t + "\r\n";
  }
  if (!xlist.xov_loadwarn.empty()) Notify(xlist.xov_loadwarn.c_str(), "Orvalt - Xover");
  return 0;
}
