// Orders and removals on entries: marking for download, reconciling the
// marks with the job files, and taking an article off the disk.

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "core/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "reader/xlist.h"
#include "reader/xlist_internal.h"
#include "store/article_door.h"
#include "store/groups.h"
#include "upstream/bodies/queue.h"

namespace {

// Same mapping as in the marks code: a position outside 1 to xlanz gives 0.
long EntryAt(long position) { return position >= 1 && position <= xlist.xlanz ? xlist.xl_index[position] : 0; }
bool Available(long e) { return (xlist.xl_flags[e] & kXlLocal) || xlist.xl_nr[e] != 0; }

// The sixth TAB-separated field of a job line: its message-id.
std::string_view JobMsgId(std::string_view line) {
  // Skips five TABs; a job line with fewer fields gives an empty id.
  size_t p = 0;
  for (int i = 0; i < 5; ++i) {
    p = line.find('\t', p);
    if (p == std::string_view::npos) return {};
    ++p;
  }
  size_t end = line.find('\t', p);
  return line.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
}

}  // namespace

// Returns 1 when there is no entry or the article is already available, and AddToDownload's
// non-zero result as is. Ordering clears the read, deleted and ignored marks. It then raises the
// counters the way Revive does, and only after the prefix has been written.
int XoverDownload(long position) {
  long e = EntryAt(position);
  if (!e) return 1;
  if (Available(e)) {
    xlist.xov_status = FormatLine("XoverLoad(%ld): Message already available", position);
    print("%s\r\n", xlist.xov_status.c_str());
    return 1;
  }
  std::string id(XlMsgId(e));
  int r = AddToDownload(1, xlist.xov_grpname, id, XlLine(e), 0);
  if (r != 0) {
    xlist.xov_status = "Order failed!";
    return r;
  }
  uint32_t f = xlist.xl_flags[e];
  uint32_t nf = (f & ~uint32_t(kXlOrdered | kXlIgnored | kXlDeleted | kXlRead)) | kXlOrdered;
  if (InfoFlag(id.c_str(), nf, 0, e) < 0) {
    xlist.xov_status = "Download: TreeUpdate failed - REPAIR!";
    return -1;
  }
  if (xlist.xov_grpnr > 0 && xlist.xov_localflag == kSrcGroup) {
    if (f & kXlDeleted) ++grp[xlist.xov_grpnr].grp_new;
    if (f & (kXlRead | kXlDeleted)) ++grp[xlist.xov_grpnr].grp_unread;
    grp[xlist.xov_grpnr].grp_dirty = 1;
  }
  if (f & (kXlRead | kXlDeleted)) ++xlist.xlunread;
  xlist.xl_flags[e] = nf;
  return 0;
}

// Gathers the message-ids of both job files; a missing file is skipped. Each entry is then
// reconciled: ordered but in no job loses its mark, while in a job, not ordered and not available
// gains it. kXlInJob is only a scratch bit, cleared again for every entry.
int MarkValidate() {
  std::unordered_set<std::string> ordered;
  for (const std::string& path : {DownFilePath(), DownMissPath()}) {
    std::string text;
    if (!plat::ReadFile(path, text)) continue;
    for (const std::string& l : plat::SplitLines(text)) {
      std::string_view m = JobMsgId(l);
      if (!m.empty()) ordered.insert(std::string(m));
    }
  }
  long removed = 0, set = 0;
  for (long e = 1; e <= xlist.xlanz; ++e) {
    if (ordered.count(std::string(XlMsgId(e)))) xlist.xl_flags[e] |= kXlInJob;
    uint32_t f = xlist.xl_flags[e];
    std::string id(XlMsgId(e));
    if ((f & kXlOrdered) && !(f & kXlInJob)) {
      print("%ld: Remove dld-mark\r\n", e);
      // The scratch bit is left out of the flags passed on, so it never reaches the file.
      if (InfoFlag(id.c_str(), f & ~uint32_t(kXlOrdered | kXlInJob), 0, e) >= 0) {
        xlist.xl_flags[e] &= ~uint32_t(kXlOrdered);
        ++removed;
      }
    } else if ((f & kXlInJob) && !(f & kXlOrdered) && !Available(e)) {
      print("%ld: [$%08lx] Set the dld mark (nr: %ld)\r\n", e, static_cast<unsigned long>(f), long(xlist.xl_nr[e]));
      if (InfoFlag(id.c_str(), (f | kXlOrdered) & ~uint32_t(kXlInJob), 0, e) >= 0) {
        xlist.xl_flags[e] |= kXlOrdered;
        ++set;
      }
    }
    xlist.xl_flags[e] &= ~uint32_t(kXlInJob);
  }
  xlist.xov_status = removed || set ? FormatLine("%ld dld markers removed,  %ld markers set.", removed, set)
                                    : "Verify dld-markers: nothing todo. all ok.";
  return 0;
}

// Returns -1 when the file cannot be read or rewritten, and 1 when the id is absent, leaving the
// file untouched. Otherwise it drops every matching line, rewrites the rest with CRLF endings and
// returns 0.
int DeleteFromDownload(const std::string& file, const std::string& msgid) {
  std::string text;
  if (!plat::ReadFile(file, text)) return -1;
  std::string out;
  long removed = 0;
  for (const std::string& l : plat::SplitLines(text)) {
    if (JobMsgId(l) == msgid) {
      ++removed;
      continue;
    }
    out += l + "\r\n";
  }
  if (!removed) return 1;
  return plat::WriteFileAtomic(file, out) ? 0 : -1;
}

int RemoveMessage(long position, long entry) {
  // An explicit entry takes precedence over the position.
  long e = entry ? entry : EntryAt(position);
  if (e < 1 || e > xlist.xlanz) return 1;
  if (xlist.xl_flags[e] & kXlKept) {
    xlist.xov_status = "Message is marked as 'keep' - not removed from disk!";
    return 2;
  }
  std::string id(XlMsgId(e));
  RemoveStoredArticle(xlist.xov_grpname, id);
  // The write result is not checked; the in-memory state below changes either way.
  InfoFlag(id.c_str(), kXlDeleted, 0, e);
  // The counters drop only if the entry was not deleted before. Clearing the local marks and the
  // number makes Available false afterwards.
  if (!(xlist.xl_flags[e] & kXlDeleted)) gDelete(e);
  xlist.xl_flags[e] |= kXlDeleted;
  xlist.xl_flags[e] &= ~uint32_t(kXlLocal | kXlInBase);
  xlist.xl_nr[e] = 0;
  return 0;
}
