// Console verbs of the reader. An entry line reads
//   position TAB flags (hex) TAB hidden TAB level TAB subject TAB author
//   TAB date (dd.mm.yyyy hh:mm:ss) TAB bytes TAB article
// so a script can split it on TAB. Every x-verb takes display positions;
// the article column is the local article number the decode command takes.
#include "reader/reader_verbs.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "platform/files.h"
#include "reader/xlist.h"
#include "reader/xlist_internal.h"
#include "store/article_record.h"
#include "store/groups.h"

namespace {

// Splits on any whitespace; there is no quoting, so a word never holds a space.
std::vector<std::string> Words(const std::string& args) {
  std::istringstream in(args);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// True only when the whole word is a base-10 integer: "" and "12x" fail, "-3" passes.
bool Number(const std::string& s, long& v) {
  char* end = nullptr;
  v = strtol(s.c_str(), &end, 10);
  return !s.empty() && end && *end == 0;
}

// The refusal of an unknown keyword, naming the valid ones.
std::string Refuse(const char* verb, const std::string& word, const char* valid) {
  return FormatLine("%s: unknown argument '%s'; valid: %s\r\n", verb, word.c_str(), valid);
}

// The local article number `decode GROUP N` takes: the entry's article
// when it is a file of the listed group, else 0 (not here, in the data
// base, or stored in another group of a cross-post).
long ArticleNumber(long e) {
  // Only entries marked local and not in the data base, with a positive article number, in a list
  // that has a group number, qualify.
  if ((xlist.xl_flags[e] & (kXlLocal | kXlInBase)) != kXlLocal || xlist.xl_nr[e] <= 0 || xlist.xov_grpnr <= 0) return 0;
  ArticleRecord rec;
  // ArticleFind must return exactly 1 and the record must belong to the listed group, which
  // excludes a cross-post stored under another group.
  if (ArticleFind(std::string(XlMsgId(e)), rec) != 1 || rec.group != GetGroupCode(xlist.xov_grpname.c_str())) return 0;
  return xlist.xl_nr[e];
}

std::string EntryLine(long pos) {
  long e = xlist.xl_index[pos];
  // Analysis runs before the flags and hidden columns are read.
  XoverAnalysis(e);
  int hidden = XoverHidden(e);
  std::string date(XlField(e, 3));
  // An unparsable date appears in the line as its original text.
  std::string shown = ConvertDate(date.c_str(), xlist.cd_zone_minutes);
  std::string out = std::to_string(pos) + "\t" + FormatLine("%06lx", static_cast<unsigned long>(xlist.xl_flags[e])) +
                    "\t" + std::to_string(hidden) + "\t" + std::to_string(xlist.xl_reflevel[e]) + "\t";
  out += std::string(XlSubject(e).substr(0, 512)) + "\t" + std::string(XlFrom(e).substr(0, 512)) + "\t" + shown + "\t" +
         std::string(XlField(e, 6)) + "\t" + std::to_string(ArticleNumber(e)) + "\r\n";
  return out;
}

std::string Loaded() {
  std::string out = FormatLine("%s: %ld entries, %ld unread, %ld duplicates\r\n", xlist.xov_grpname.c_str(),
                               xlist.xlanz, xlist.xlunread, xlist.xov_duplicates);
  // Each non-empty line of the last load's warning text becomes its own warning line.
  for (const std::string& l : plat::SplitLines(xlist.xov_loadwarn))
    if (!l.empty()) out += "warning: " + l + "\r\n";
  if (!xlist.xov_status.empty()) out += "status: " + xlist.xov_status + "\r\n";
  return out;
}

int SourceOf(const std::string& w) {
  static const struct {
    const char* name;
    int source;
  } names[] = {{"outbox", kSrcOutbox},   {"~outbox", kSrcOutbox},   {"inbox", kSrcInbox}, {"~inbox", kSrcInbox},
               {"missbox", kSrcMissbox}, {"~missbox", kSrcMissbox}, {"watch", kSrcWatch}, {"deliver", kSrcDeliver}};
  // Outbox, inbox and missbox are known with or without the tilde, watch and deliver only without;
  // any other word is a group name and gives -1.
  for (const auto& n : names)
    if (w == n.name) return n.source;
  return -1;
}

std::string Open(const std::vector<std::string>& w, bool reload) {
  if (w.empty()) return "usage: xopen GROUP [0|1|2] | xopen inbox|outbox|missbox|watch|deliver\r\n";
  int source = SourceOf(w[0]);
  std::string group = w[0];
  if (source < 0) {
    long v = 0;
    // For a group, a second word must be 0, 1 or 2 and picks the source; none means kSrcGroup, a
    // non-number becomes -1 and is refused, and further words are ignored; "xopen misc.test 1"
    // opens kSrcLocal.
    source = w.size() > 1 && Number(w[1], v) ? int(v) : w.size() > 1 ? -1 : kSrcGroup;
    if (source != kSrcGroup && source != kSrcLocal && source != kSrcGroupAll)
      return Refuse(reload ? "xrefresh" : "xopen", w[1], "GROUP [0|1|2] | inbox|outbox|missbox|watch|deliver");
  } else {
    static const char* lists[] = {"~outbox", "~inbox", "~missbox", "~watch", "~deliver"};
    // Named sources are numbered from kSrcOutbox in this order, so watch (13) loads "~watch".
    group = lists[source - kSrcOutbox];
  }
  // xrefresh sets the recorded source to -1, a value no source number has, before loading.
  if (reload) xlist.xov_localflag = -1;
  xlist.xov_status.clear();
  int r = XoverShow(group, source);
  // XoverShow result 1 means the group is unknown; any other result reports the loaded list.
  if (r == 1) return "unknown group " + group + "\r\n";
  return Loaded();
}

// The positions a command acts on: the block, else the current entry.
std::vector<long> Targets() {
  std::vector<long> t;
  // A block counts only when it starts at 1 or later and does not end before it starts; its end is
  // clipped to the list and its hidden entries are left out.
  if (xlist.xl_blkanf > 0 && xlist.xl_blkend >= xlist.xl_blkanf) {
    for (long p = xlist.xl_blkanf; p <= xlist.xl_blkend && p <= xlist.xlanz; ++p)
      if (!XoverHidden(xlist.xl_index[p])) t.push_back(p);
  } else if (xlist.xlact >= 1 && xlist.xlact <= xlist.xlanz) {
    // Without a block the current entry is the target even when hidden; no current entry gives no
    // targets.
    t.push_back(xlist.xlact);
  }
  return t;
}

// The positions a mark acts on: each target, and with a part-1 entry of a
// multipart post (not a reply) every part of that post the list holds, as
// the later parts are hidden behind it. `added` tells which were added.
std::vector<long> WithParts(const std::vector<long>& targets, std::vector<bool>& added) {
  std::vector<long> out, firsts;
  std::vector<bool> seen(size_t(xlist.xlanz) + 1, false);
  added.assign(size_t(xlist.xlanz) + 1, false);
  for (long p : targets) {
    // Targets come first and in their own order; seen keeps an added part from repeating one of
    // them.
    seen[size_t(p)] = true;
    out.push_back(p);
    long e = xlist.xl_index[p];
    std::string_view subject = XlSubject(e);
    // A subject beginning with "re:" in any case is a reply and brings no parts along.
    const bool reply = subject.size() >= 3 && strncasecmp(subject.data(), "re:", 3) == 0;
    if ((xlist.xl_flags[e] & kXlFirstPart) && !reply) firsts.push_back(p);
  }
  for (const std::vector<long>& parts : ScanForParts(firsts))
    for (long p : parts)
      if (p >= 1 && !seen[size_t(p)]) {
        seen[size_t(p)] = added[size_t(p)] = true;
        out.push_back(p);
      }
  return out;
}

constexpr const char* kMarks = "read|unread|keep|unkeep|ignore|unignore|delete|download|remove|validate";

std::string Mark(const std::vector<std::string>& w) {
  if (w.empty()) return std::string("usage: xmark ") + kMarks + "\r\n";
  const std::string& m = w[0];
  static const char* known[] = {"read",     "unread", "keep",     "unkeep", "ignore",
                                "unignore", "delete", "download", "remove", "validate"};
  // The keyword is checked before any mark is applied, and any second word is refused as well.
  if (std::find(std::begin(known), std::end(known), m) == std::end(known)) return Refuse("xmark", m, kMarks);
  if (w.size() > 1) return Refuse("xmark", w[1], kMarks);
  if (m == "validate") {
    // validate acts on no targets and answers with the status line only.
    MarkValidate();
    return "status: " + xlist.xov_status + "\r\n";
  }
  long done = 0, failed = 0, skipped = 0;
  xlist.xov_status.clear();
  std::vector<bool> added;
  for (long p : WithParts(Targets(), added)) {
    int r;
    if (m == "read")
      r = XoverMarkRead(p);
    else if (m == "unread")
      r = XoverMarkUnread(p);
    else if (m == "keep" || m == "unkeep")
      r = XoverMarkKeep(p, m == "keep");
    else if (m == "ignore" || m == "unignore")
      r = XoverMarkIgnore(p, m == "ignore");
    else if (m == "delete")
      r = XoverMarkDelete(p);
    else if (m == "download") {
      // A later part already here needs no order; part 1 is told as before.
      XoverAnalysis(xlist.xl_index[p]);
      // Only positions added by WithParts can be skipped, when kXlLocal is set or their article
      // number is not 0; a target itself always goes to XoverDownload.
      if (added[size_t(p)] && ((xlist.xl_flags[xlist.xl_index[p]] & kXlLocal) || xlist.xl_nr[xlist.xl_index[p]] != 0)) {
        print("MultiPartMarkForDownload: Part already available: #%ld - skipped.\r\n", p);
        ++skipped;
        continue;
      }
      r = XoverDownload(p);
    } else
      r = RemoveMessage(p, 0);
    (r == 0 ? done : failed)++;
    if (r < 0) break;
  }
  std::string out = FormatLine("xmark %s: %ld done, %ld not", m.c_str(), done, failed);
  if (skipped) out += FormatLine(", %ld parts already here", skipped);
  out += "\r\n";
  if (!xlist.xov_status.empty()) out += "status: " + xlist.xov_status + "\r\n";
  return out;
}

std::string Sort(const std::vector<std::string>& w) {
  static const char* names[] = {"none", "date", "subject", "author", "msgid", "server", "lines", "filename", "bytes"};
  static const char* valid = "0..8|none|date|subject|author|msgid|server|lines|filename|bytes [reverse]";
  if (w.empty()) return std::string("usage: xsort ") + valid + "\r\n";
  long mode = -1;
  // A number is the mode directly; a name is looked up and its index is the mode, so "subject"
  // gives 2.
  if (!Number(w[0], mode)) {
    mode = -1;
    for (int i = 0; i < 9; ++i)
      if (w[0] == names[i]) mode = i;
  }
  if (mode < 0 || mode > 8) return Refuse("xsort", w[0], valid);
  if (w.size() > 2 || (w.size() == 2 && w[1] != "reverse")) return Refuse("xsort", w.back(), valid);
  // Reverse is set on every sort, so xsort without "reverse" turns it off.
  xlist.xover_reverse = w.size() > 1;
  FastSort(int(mode));
  return "status: " + xlist.xov_status + "\r\n";
}

}  // namespace

std::string ReaderVerb(const std::string& verb, const std::string& args) {
  std::vector<std::string> w = Words(args);
  if (verb == "xopen") return Open(w, false);
  if (verb == "xrefresh") return Open(w, true);
  // xfilter and xthread also work on an empty list; every other verb needs entries.
  if (verb != "xopen" && xlist.xlanz == 0 && verb != "xfilter" && verb != "xthread") return "no list loaded\r\n";
  if (verb == "xlist") {
    // The range defaults to the whole list; FROM is raised to 1 and TO lowered to xlanz, and FROM
    // above TO lists nothing but the closing ".".
    long from = 1, to = xlist.xlanz;
    bool all = false;
    std::vector<long> nums;
    for (const std::string& s : w) {
      long v;
      if (s == "all")
        all = true;
      else if (Number(s, v) && nums.size() < 2)
        nums.push_back(v);
      else
        return Refuse("xlist", s, "[FROM [TO]] [all] (display positions)");
    }
    if (nums.size() > 0) from = std::max(1L, nums[0]);
    if (nums.size() > 1) to = std::min(xlist.xlanz, nums[1]);
    std::string out;
    for (long p = from; p <= to; ++p)
      if (all || xlist.xover_visi || !XoverHidden(xlist.xl_index[p])) out += EntryLine(p);
    return out + ".\r\n";
  }
  if (verb == "xgo") {
    long v = 0;
    if (w.empty()) return "usage: xgo POSITION|next|prev|<message-id>\r\n";
    if (w[0] == "next" || w[0] == "prev") {
      long step = w[0] == "next" ? 1 : -1;
      // next and prev step over hidden entries; running off either end leaves v out of range, so
      // the answer is "no such entry".
      for (v = xlist.xlact + step; v >= 1 && v <= xlist.xlanz && XoverHidden(xlist.xl_index[v]); v += step) {
      }
    } else if (w[0][0] == '<') {
      // The first entry whose Message-ID equals the word exactly wins; no match leaves v at 0.
      for (long p = 1; p <= xlist.xlanz && !v; ++p)
        if (XlMsgId(xlist.xl_index[p]) == w[0]) v = p;
    } else if (!Number(w[0], v)) {
      return Refuse("xgo", w[0], "POSITION|next|prev|<message-id>");
    }
    if (v < 1 || v > xlist.xlanz) return "no such entry\r\n";
    xlist.xlact = v;
    XoverAnalysis(xlist.xl_index[v]);
    // MarkRead runs for the entry just made current.
    MarkRead();
    return EntryLine(v);
  }
  if (verb == "xshow") {
    // The current entry's article, its lines as they are, then ".".
    ShownArticle shown;
    // Mode 3 loads the current article; any failure answers with the status line alone.
    int r = DisplayMessage(3, shown);
    if (r != 0 || shown.data_mode != 2) return "status: " + xlist.xov_status + "\r\n";
    MarkRead();
    std::string out;
    for (const std::string& l : plat::SplitLines(shown.data_buf)) out += l + "\r\n";
    // The byte count is the article's full length, even when only its first 65000 bytes are shown.
    return FormatLine("article %ld bytes\r\n", shown.data_flen) + out + ".\r\n";
  }
  if (verb == "xblock") {
    long a, b;
    if (w.size() == 1 && w[0] == "off") {
      xlist.xl_blkanf = xlist.xl_blkend = 0;
      return "block off\r\n";
    }
    // Both bounds must be numbers with 1 <= FROM <= TO <= xlanz.
    if (w.size() != 2 || !Number(w[0], a) || !Number(w[1], b) || a < 1 || b < a || b > xlist.xlanz)
      return "usage: xblock FROM TO | xblock off\r\n";
    xlist.xl_blkanf = a;
    xlist.xl_blkend = b;
    return FormatLine("block %ld-%ld\r\n", a, b);
  }
  if (verb == "xsort") return Sort(w);
  if (verb == "xthread") {
    if (w.size() > 1 || (w.size() == 1 && w[0] != "on" && w[0] != "off")) return Refuse("xthread", w.back(), "on|off");
    // Without a word the setting stays as it is and the list is only sorted again in the current
    // mode.
    if (!w.empty()) xlist.threading_off = w[0] == "off";
    FastSort(xlist.xov_sortmode);
    return FormatLine("threading %s\r\nstatus: %s\r\n", xlist.threading_off ? "off" : "on", xlist.xov_status.c_str());
  }
  if (verb == "xmark") return Mark(w);
  if (verb == "xfilter") {
    if (w.size() > 1 || (w.size() == 1 && w[0] != "show" && w[0] != "hide"))
      return Refuse("xfilter", w.back(), "show|hide");
    if (!w.empty()) xlist.xover_visi = w[0] == "show";
    XoverReadGoodKill();
    long hidden = 0;
    // Every entry's hidden state and good, kill and server-kill marks are cleared, then
    // CheckHidden decides each again before the hidden entries are counted.
    for (long e = 1; e <= xlist.xlanz; ++e) {
      xlist.xl_hidden[e] = 0;
      xlist.xl_flags[e] &= ~uint32_t(kXlGood | kXlKill | kXlServerKill);
      CheckHidden(e);
      if (XoverHidden(e)) ++hidden;
    }
    return FormatLine("filters: %zu good, %zu kill, %zu server kill; %ld hidden\r\n", xlist.xov_filters.good.size(),
                      xlist.xov_filters.kill.size(), xlist.xov_filters.skill.size(), hidden);
  }
  return "unknown reader verb\r\n";
}
