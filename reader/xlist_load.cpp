// Loading the header list: the source file read into one block, one entry
// per line with offsets into the block, the message-id hash and the filter
// files.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "core/log.h"
#include "core/question.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "reader/xlist.h"
#include "reader/xlist_internal.h"
#include "store/article_files.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/bodies/queue.h"

// The global header list: parallel per-entry arrays indexed by entry number from 1, with slot 0
// left unused, whose offsets point into xl_block.
HeaderList xlist;

namespace {

// Heads and tails of the message-id bucket chains, indexed 1 to 65536 by HashFindMsgid. The value
// 0 means an empty bucket or the end of a chain, which is one reason entry numbers start at 1.
std::vector<int32_t> hash_head(65538), hash_tail(65538);
// Indexed by entry number and filled by HashFindMsgid when an entry is inserted.
std::vector<uint32_t> hash_full;  // each listed id's whole hash, compared before its text

// Sets every per-entry array to n zeros so all of them keep the same length; XoverClear calls it
// with 1 so that slot 0 exists.
void Resize(size_t n) {
  for (auto* v : {&xlist.xl, &xlist.xl_mid, &xlist.xl_ref, &xlist.xl_subject, &xlist.xl_flags, &xlist.xl_server})
    v->assign(n, 0);
  for (auto* v : {&xlist.xl_pos, &xlist.xl_date, &xlist.xl_sort}) v->assign(n, 0);
  for (auto* v : {&xlist.xl_nr, &xlist.xl_data, &xlist.xl_reflevel, &xlist.xl_left, &xlist.xl_back, &xlist.xl_index})
    v->assign(n, 0);
  for (auto* v : {&xlist.xl_hidden, &xlist.xl_mpstatus, &xlist.xl_file, &xlist.xl_flen}) v->assign(n, 0);
}

// One filter file: lines up to 7999 characters, one leading blank dropped,
// comments and short lines skipped.
void ReadFilterFile(const std::string& path, size_t min_len, const char* overflow, std::vector<std::string>& out) {
  // A missing or unreadable file leaves out unchanged. min_len is checked after the leading blank
  // is dropped, so " ab" with min_len 3 becomes "ab" and is skipped.
  std::string text;
  if (!plat::ReadFile(path, text)) return;
  for (std::string l : plat::SplitLines(text)) {
    // Truncation comes before the blank is dropped, so a kept line can end up 7998 characters
    // long.
    if (l.size() > 7999) l.resize(7999);
    if (!l.empty() && l[0] == ' ') l.erase(0, 1);
    if (l.empty() || l[0] == '#' || l[0] == ';' || l.size() < min_len) continue;
    // The cap is 5000 kept lines; the overflow message gets that count and the rest of the file is
    // not read.
    if (out.size() >= 5000) {
      wprint(overflow, int(out.size()));
      break;
    }
    out.push_back(l);
  }
}

}  // namespace

// Scans from xl[e], which for a prefixed line is already past its status prefix, up to the next
// LF, and drops one trailing CR. The block's last line needs no LF: without one the view runs to
// the end of the block.
std::string_view XlLine(long e) {
  const char* s = xlist.xl_block.data() + xlist.xl[e];
  size_t max = xlist.xl_block.size() - xlist.xl[e];
  const char* nl = static_cast<const char*>(memchr(s, '\n', max));
  size_t n = nl ? size_t(nl - s) : max;
  if (n && s[n - 1] == '\r') --n;
  return {s, n};
}

// Fields count from xl[e], so field 0 is the first field after any prefix. For
// "12\tSubj\tA\tdate\t<id>", field 2 is "A". Asking for a field past the last TAB returns an empty
// view.
std::string_view XlField(long e, int field) {
  std::string_view l = XlLine(e);
  size_t p = 0;
  for (int i = 0; i < field; ++i) {
    p = l.find('\t', p);
    if (p == std::string_view::npos) return {};
    ++p;
  }
  size_t end = l.find('\t', p);
  return l.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
}

namespace {
// Reads from a stored block offset up to the next TAB. If an LF or CR comes earlier, it stops
// there, so a field at the end of a line does not swallow the next line.
std::string_view FieldAt(uint32_t off) {
  const char* s = xlist.xl_block.data() + off;
  size_t max = xlist.xl_block.size() - off;
  const char* tab = static_cast<const char*>(memchr(s, '\t', max));
  size_t n = tab ? size_t(tab - s) : max;
  // The last field of a line ends at the line's end.
  if (const char* nl = static_cast<const char*>(memchr(s, '\n', n))) n = size_t(nl - s);
  if (const char* cr = static_cast<const char*>(memchr(s, '\r', n))) n = size_t(cr - s);
  return {s, n};
}
}  // namespace

std::string_view XlSubject(long e) { return FieldAt(xlist.xl_subject[e]); }
std::string_view XlFrom(long e) { return XlField(e, 2); }
std::string_view XlMsgId(long e) { return FieldAt(xlist.xl_mid[e]); }
// An xl_ref of 0 means no references. A real references offset lies after a TAB of its line, so it
// is never 0.
std::string_view XlRefs(long e) { return xlist.xl_ref[e] ? FieldAt(xlist.xl_ref[e]) : std::string_view(); }

// Copies kHeadPrefix and sets positions 2 to 5, each to '0' plus a 4-bit mask. For example, low
// nibble 3 with kXlRead and kXlKept gives '3', '1', '2', '0' there. Positions 0 and 1 and the rest
// keep kHeadPrefix's characters.
std::string PrefixOf(uint32_t f) {
  std::string p = kHeadPrefix;
  p[2] = char('0' | (f & 0xF));
  p[3] = char('0' | ((f & kXlRead) ? 1 : 0));
  p[4] = char('0' | ((f & kXlCancelled) ? 1 : 0) | ((f & kXlKept) ? 2 : 0) | ((f & kXlInBase) ? 4 : 0));
  p[5] = char('0' | ((f & kXlNoPart1) ? 1 : 0) | ((f & kXlJoinFailed) ? 2 : 0) | ((f & kXlJoinBad) ? 4 : 0) |
              ((f & kXlJoined) ? 8 : 0));
  return p;
}

// Reverses PrefixOf for positions 2 to 5, and adds kXlIgnored when position 0 is '*'. Any view
// shorter than 6 characters yields 0.
uint32_t FlagsOfPrefix(std::string_view p) {
  if (p.size() < 6) return 0;
  uint32_t f = 0, c3 = uint8_t(p[2]) - '0', c4 = uint8_t(p[3]) - '0', c5 = uint8_t(p[4]) - '0',
           c6 = uint8_t(p[5]) - '0';
  f |= c3 & 0xF;
  if (c4 & 1) f |= kXlRead;
  if (c5 & 1) f |= kXlCancelled;
  if (c5 & 2) f |= kXlKept;
  if (c5 & 4) f |= kXlInBase;
  if (c6 & 1) f |= kXlNoPart1;
  if (c6 & 2) f |= kXlJoinFailed;
  if (c6 & 4) f |= kXlJoinBad;
  if (c6 & 8) f |= kXlJoined;
  if (p[0] == '*') f |= kXlIgnored;
  return f;
}

// Maps a source code to its file; an unknown code gives an empty path.
std::string XoverSourcePath(std::string_view group, int source) {
  switch (source) {
    case kSrcGroup:
    case kSrcGroupAll:
      return GroupFile(group, "x-head.dat");
    case kSrcLocal:
      return ArticleOverviewPath(group);
    case kSrcOutbox:
      return plat::PathIn(plat::Dir::Jobs, "feed-def.txt");
    case kSrcInbox:
      return DownFilePath();
    case kSrcMissbox:
      return DownMissPath();
    case kSrcWatch:
      return plat::PathIn(plat::Dir::Data, "watch.txt");
    case kSrcDeliver:
      return plat::PathIn(plat::Dir::Data, "deliver.txt");
  }
  return {};
}

void XoverReset() {
  xlist.xov_filters.good.clear();
  xlist.xov_filters.good_set.clear();
  xlist.xov_filters.kill.clear();
  xlist.xov_filters.skill.clear();
}

// Empties all three filter lists first. A group with grp_owngood reads its own good list in place
// of the shared one. The good list is also copied into good_set for exact look-ups. Any sortmode
// outside 0 to 8 falls back to 1. The function always returns 0.
int XoverReadGoodKill() {
  XoverReset();
  std::string good = plat::PathIn(plat::Dir::Data, "!good.txt");
  if (xlist.xov_grpnr > 0 && grp[xlist.xov_grpnr].grp_owngood) good = GroupFile(grp[xlist.xov_grpnr].grp_name, "!good.txt");
  ReadFilterFile(good, 3, "Overflow GoodAuthorList (%d)\r\n", xlist.xov_filters.good);
  ReadFilterFile(plat::PathIn(plat::Dir::Data, "!kill.txt"), 2, "Overflow KillAuthorList (%d)\r\n",
                 xlist.xov_filters.kill);
  ReadFilterFile(plat::PathIn(plat::Dir::Data, "!skill.txt"), 3, "Overflow KillServerList (%d)\r\n",
                 xlist.xov_filters.skill);
  xlist.xov_filters.good_set.insert(xlist.xov_filters.good.begin(), xlist.xov_filters.good.end());
  xlist.threading_off = int(Gppl("xcolor", "threading_off", 0));
  xlist.xov_sortmode = int(Gppl("xcolor", "sortmode", 1));
  if (xlist.xov_sortmode < 0 || xlist.xov_sortmode > 8) xlist.xov_sortmode = 1;
  return 0;
}

// An exact match of the whole From field, unlike the kill lists, which CheckHidden matches as
// substrings.
bool IsGoodAuthor(std::string_view from) { return xlist.xov_filters.good_set.count(std::string(from)) != 0; }

// Only the bucket heads and tails are reset. hash_full and the xl_left links are rewritten as
// entries are inserted again.
void HashClear() {
  xlist.hash_complete = false;
  std::fill(hash_head.begin(), hash_head.end(), 0);
  std::fill(hash_tail.begin(), hash_tail.end(), 0);
  xlist.hash_maxlevel = 0;
}

// Returns the entry whose message-id equals msgid, or 0. When nothing matches and entry is
// non-zero, entry is appended at the tail of its bucket chain (linked through xl_left). The first
// copy of an id loaded therefore stays the one found. Passing entry 0 only looks up. hash_maxlevel
// keeps the longest chain walked.
long HashFindMsgid(std::string_view msgid, long entry) {
  // A 16-bit key from a multiply-mixed hash of eight bytes at a time,
  // folded: XORing the characters alone puts ids that differ in a few
  // digits into a handful of buckets.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ msgid.size();
  size_t i = 0;
  for (; i + 8 <= msgid.size(); i += 8) {
    uint64_t w;
    memcpy(&w, msgid.data() + i, 8);
    x = (x ^ w) * 0xFF51AFD7ED558CCDull;
    x ^= x >> 32;
  }
  // The last 1 to 7 bytes are copied into a zeroed word, so shorter ids still mix every byte once.
  if (i < msgid.size()) {
    uint64_t w = 0;
    memcpy(&w, msgid.data() + i, msgid.size() - i);
    x = (x ^ w) * 0xFF51AFD7ED558CCDull;
  }
  x ^= x >> 29;
  x *= 0xC4CEB9FE1A85EC53ull;
  uint32_t h = uint32_t(x >> 32);
  // Folds the 32-bit hash to 16 bits, then adds 1, giving buckets 1 to 65536 and keeping 0 free.
  size_t b = ((h >> 16) ^ (h & 0xFFFF)) + 1;
  long level = 0;
  for (long e = hash_head[b]; e; e = xlist.xl_left[e]) {
    ++level;
    // The stored whole hash is compared first, so most ids that merely share a bucket skip the
    // text compare.
    if (hash_full[e] == h && XlMsgId(e) == msgid) return e;
  }
  if (level > xlist.hash_maxlevel) xlist.hash_maxlevel = level;
  if (entry) {
    // Grows hash_full to at least entry+1 and to the length of xl_left, so later entries of the
    // same load rarely resize it again.
    if (hash_full.size() <= size_t(entry)) hash_full.resize(std::max<size_t>(size_t(entry) + 1, xlist.xl_left.size()));
    hash_full[entry] = h;
    // The new entry becomes the end of its chain before it is linked in.
    xlist.xl_left[entry] = 0;
    if (hash_tail[b])
      xlist.xl_left[hash_tail[b]] = int32_t(entry);
    else
      hash_head[b] = int32_t(entry);
    hash_tail[b] = int32_t(entry);
  }
  return 0;
}

// For " x <a@b> y" the result is "<a@b>". It lives in a static buffer that the next call
// overwrites. When either bracket is missing, the error is logged and null is returned.
const char* GetMid(long entry) {
  static std::string buf;
  std::string_view m = XlMsgId(entry);
  size_t a = m.find('<');
  if (a == std::string_view::npos) {
    eprint("GetMessageId(%ld): MsgId not found\r\n", entry);
    return nullptr;
  }
  size_t b = m.find('>', a);
  if (b == std::string_view::npos) {
    eprint("GetMessageId(%ld): '>' not found\r\n", entry);
    return nullptr;
  }
  buf.assign(m.substr(a, b - a + 1));
  return buf.c_str();
}

// Array contents past slot 0 are kept; XoverShow resizes and fills each entry it makes.
void XoverClear() {
  xlist.xl_block.clear();
  if (xlist.xl.empty()) Resize(1);
  xlist.xlanz = xlist.xlunread = xlist.xlact = xlist.xl_blkanf = xlist.xl_blkend = 0;
  HashClear();
}

// tm_gmtoff is in seconds east of UTC, so a zone two hours ahead stores 120.
void XoverLoadTimeZone() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  xlist.cd_zone_minutes = int(tm.tm_gmtoff / 60);
}
