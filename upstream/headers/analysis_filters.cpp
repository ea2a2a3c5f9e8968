// The download decision for one overview line: the group's download mode and
// options, the filter rules ("!filters.txt" of the group, "filters.txt" of
// the data folder), the good-sender list ("!good.txt") and the file-name
// check. Shared by the overview analysis and the synchronous header pass.
//
// Filter file: one rule per line, "<field><action> <text>"; empty lines and
// lines beginning with ';' or a blank are comments; "*+" and "*-" alone
// match everything. Fields: S subject, s subject in lower case, u subject
// reduced to letters, A/a from, M/m message-id, R references, l/L at least
// that many lines, * always. Actions: + download, - do not, x drop the
// header. The first matching rule decides.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store/groups.h"
#include "store/tree.h"
#include "upstream/headers/analysis.h"

// FileNameKnown treats any value of 0 or below, or a slot whose tree is not open, as the file-name
// check being off.
int analysis_filetree_slot = 0;

namespace {

// FilterRead appends the group's rules before the global ones, and FilterMatch stops at the first
// hit, so a group rule wins over a global rule for the same line.
std::vector<FilterRule> rules;

// The good list of the group asked last, kept until FilterRead/FilterFree.
std::string good_path;
// good_loaded means a read was tried for good_path, and good_present means the file was there. A
// missing file is not retried until the path changes or the cache is forgotten. It leaves the list
// empty, so CheckGood answers 0.
bool good_loaded = false, good_present = false;
std::vector<std::string> good;

// Clears the good-list cache so the next CheckGood reads its file again.
void GoodForget() {
  good_path.clear();
  good_loaded = good_present = false;
  good.clear();
}

// The global values an applied group option set replaced.
struct Saved {
  // Set by GroupOptionsApply and cleared by GroupOptionsRestore. A restore without an apply before
  // it changes nothing.
  bool active = false;
  long onlygood = 0, replyflag = 0, max_lines = 0, autoshowflag = 0, check_filenames = 0;
} saved;
// 0 means nothing is cached, since group numbers start at 1. FilterRead and GroupOptionsApply
// reset it to 0 to force a fresh read of the options file.
int options_group = 0;  // the group whose options are in `options`
GroupOptions options;

// Keeps one group's options at a time. When grp_downopt is off or "!options.ini" is missing,
// `options` stays at its default values.
void LoadGroupOptions(int n) {
  if (options_group == n) return;
  options = {};
  if (grp[n].grp_downopt && plat::FileExists(GroupFile(grp[n].grp_name, "!options.ini"))) GroupOptionsRead(n, options);
  options_group = n;
}

// An empty needle would match every text. Rule texts are never empty, and good entries have at
// least 2 characters.
bool Contains(std::string_view hay, const std::string& needle) { return hay.find(needle) != std::string_view::npos; }

// A subject naming a file the group's file-name tree already holds.
bool FileNameKnown(const XoverFields& x) {
  if (analysis_filetree_slot <= 0 || !TreeIsOpen(analysis_filetree_slot)) return false;
  std::string name = SubjectFileName(x.sx_subject);
  // Only a positive TreeFind result counts as known. Zero or a negative result lets the body be
  // ordered.
  return !name.empty() && TreeFind(analysis_filetree_slot, name) > 0;
}

// The field letters FilterMatch handles, so a refused letter can never reach its switch.
bool ValidField(char c) {
  for (char f : std::string_view("SsuAaMmRlL*"))
    if (c == f) return true;
  return false;
}

}  // namespace

// Returns 1 only when the file cannot be read. An empty file returns 0 and adds no rule.
int FilterReadOne(const std::string& path, std::vector<FilterRule>& out) {
  std::string text;
  if (!plat::ReadFile(path, text)) return 1;
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty() || line[0] == ';' || line[0] == ' ') continue;
    FilterRule r;
    // These two-character lines would fail the length check below, so they are taken first. A lone
    // "*x" is refused as too short.
    if (line == "*+" || line == "*-") {
      r.field = '*';
      r.action = line[1];
      out.push_back(r);
      continue;
    }
    // The minimum is field, action, blank and one character, so a rule's text is never empty.
    if (line.size() < 4) {
      eprint("Filter: Illegal line too short (%s)\r\n", line.c_str());
      continue;
    }
    if (!ValidField(line[0])) {
      eprint("Filter: 1. char (%c) illegal (%s)\r\n", line[0], line.c_str());
      continue;
    }
    if (line[1] != '+' && line[1] != '-' && line[1] != 'x') {
      eprint("Filter: 2. char (%c) illegal (%s)\r\n", line[1], line.c_str());
      continue;
    }
    if (line[2] != ' ') {
      eprint("Filter: 3. char (%c) illegal (%s)\r\n", line[2], line.c_str());
      continue;
    }
    r.field = line[0];
    r.action = line[1];
    // The text is everything after the blank, trailing blanks included, and is matched as a
    // substring.
    r.text = line.substr(3);
    // For example "l+ 500" gives number 500 and hits lines of 500 or more. A text that is not a
    // number gives 0.
    if (r.field == 'l' || r.field == 'L') r.number = std::atol(r.text.c_str());
    out.push_back(std::move(r));
  }
  return 0;
}

// A group without grp_downopt always uses its own filter file. With grp_downopt it does so only
// when g_flocal is 1.
bool UseOwnFilters(int n) {
  if (!grp[n].grp_downopt) return true;
  LoadGroupOptions(n);
  return options.g_flocal == 1;
}

// g_fglobal 1 forces the global rules and 2 forbids them. Any other value, or no group options,
// falls back to global_filters.
bool UseGlobalFilters(int n) {
  if (grp[n].grp_downopt) {
    LoadGroupOptions(n);
    if (options.g_fglobal == 1) return true;
    if (options.g_fglobal == 2) return false;
  }
  return global_filters != 0;
}

// Starts from no rules and no good-list cache. A group number out of range loads nothing and
// returns 0.
int FilterRead(int n) {
  FilterFree();
  if (n < 1 || n > group_anz) return 0;
  options_group = 0;  // the options file may have changed since
  if (UseOwnFilters(n) && GroupNameSafe(grp[n].grp_name)) {
    std::string path = GroupFile(grp[n].grp_name, "!filters.txt");
    if (FilterReadOne(path, rules) != 0) print("Filter file for group (%s) not found - ignored!\r\n", path.c_str());
  }
  if (UseGlobalFilters(n)) {
    std::string path = plat::PathIn(plat::Dir::Data, "filters.txt");
    if (FilterReadOne(path, rules) != 0) print("Global Filter file (%s) not found - ignored!\r\n", path.c_str());
  }
  print("Amount of filters: %d\r\n", int(rules.size()));
  return int(rules.size());
}

void FilterFree() {
  rules.clear();
  GoodForget();
}

const std::vector<FilterRule>& FilterRules() { return rules; }

// The lower-case and reduced copies are built lazily, once per call and only when a rule needs
// them. Rule text is not lowered, so an 's', 'a' or 'm' rule containing an ASCII capital never
// hits.
char FilterMatch(const XoverFields& x) {
  std::string lsubject, lfrom, lmsgid, xldsubject;
  bool have_ls = false, have_lf = false, have_lm = false, have_x = false;
  for (const FilterRule& r : rules) {
    bool hit = false;
    switch (r.field) {
      case 'S':
        hit = Contains(x.sx_subject, r.text);
        break;
      case 's':
        if (!have_ls) lsubject = plat::AsciiLower(x.sx_subject), have_ls = true;
        hit = Contains(lsubject, r.text);
        break;
      case 'u':
        if (!have_x) xldsubject = MakeXldSubject(x.sx_subject), have_x = true;
        hit = Contains(xldsubject, r.text);
        break;
      case 'A':
        hit = Contains(x.sx_from, r.text);
        break;
      case 'a':
        if (!have_lf) lfrom = plat::AsciiLower(x.sx_from), have_lf = true;
        hit = Contains(lfrom, r.text);
        break;
      case 'M':
        hit = Contains(x.sx_msgid, r.text);
        break;
      case 'm':
        if (!have_lm) lmsgid = plat::AsciiLower(x.sx_msgid), have_lm = true;
        hit = Contains(lmsgid, r.text);
        break;
      case 'R':
        hit = Contains(x.sx_references, r.text);
        break;
      case 'l':
      case 'L':
        // Both letters mean "at least": a rule number of 100 hits a 100-line article.
        hit = x.sx_lines >= r.number;
        break;
      case '*':
        hit = true;
        break;
    }
    if (hit) return r.action;
  }
  return 0;
}

// Returns 2 for an empty or unknown group. The group's own "!good.txt" is used only with
// grp_owngood and a safe name, otherwise the data folder's. The cache is keyed on that path.
int CheckGood(const std::string& from, const std::string& group) {
  int n = group.empty() ? 0 : GetGroupNumber(group);
  if (n == 0) return 2;
  std::string path = grp[n].grp_owngood && GroupNameSafe(grp[n].grp_name) ? GroupFile(grp[n].grp_name, "!good.txt")
                                                                          : plat::PathIn(plat::Dir::Data, "!good.txt");
  if (!good_loaded || path != good_path) {
    GoodForget();
    good_path = path;
    good_loaded = true;
    std::string text;
    good_present = plat::ReadFile(path, text);
    for (std::string& line : plat::SplitLines(text)) {
      // One leading blank is dropped, then entries shorter than 2 characters are skipped.
      if (!line.empty() && line[0] == ' ') line.erase(0, 1);
      if (line.size() >= 2) good.push_back(std::move(line));
    }
    if (!good_present) print("{goodfile?} (%s)\r\n", path.c_str());
  }
  // A hit is any good entry found as a substring of the sender.
  for (const std::string& g : good)
    if (Contains(from, g)) return 1;
  return 0;
}

// Restores first, so a second apply does not save group values as the globals. The globals are
// then saved even when the group has no options, which keeps a later restore harmless.
void GroupOptionsApply(int n) {
  GroupOptionsRestore();
  saved = {true, onlygood, replyflag, max_lines, autoshowflag, check_filenames};
  if (n < 1 || n > group_anz || !grp[n].grp_downopt) return;
  std::string path = GroupFile(grp[n].grp_name, "!options.ini");
  if (!plat::FileExists(path)) {
    print("AnalyseXover(%s). Group specific options file not found - using default values (%s).\r\n",
          grp[n].grp_name.c_str(), path.c_str());
    return;
  }
  // Forces a reread, since the file may have changed since it was last cached.
  options_group = 0;
  LoadGroupOptions(n);
  onlygood = options.g_onlygood;
  replyflag = options.g_replyflag;
  max_lines = options.g_max_lines;
  autoshowflag = options.g_autoshowflag;
  check_filenames = options.g_check_filenames;
}

void GroupOptionsRestore() {
  if (!saved.active) return;
  onlygood = saved.onlygood;
  replyflag = saved.replyflag;
  max_lines = saved.max_lines;
  autoshowflag = saved.autoshowflag;
  check_filenames = saved.check_filenames;
  saved.active = false;
}

// Order matters here. An 'x' rule wins first, then age, then the watched-reply case, then the
// mode. In mode 0, max_lines comes before the rules: with max_lines 1000, a 1500-line article is
// refused even when a '+' rule matched.
int DownloadDecision(const XoverFields& x, int n, bool filters) {
  // An out-of-range group is handled as mode 0.
  int mode = n >= 1 && n <= group_anz ? grp[n].grp_downmode : 0;
  // With global_filters 0 the modes "never" and "all" decide by themselves.
  bool by_rules = filters && !rules.empty() && !(global_filters == 0 && (mode == 1 || mode == 2));
  char act = by_rules ? FilterMatch(x) : 0;
  if (act == 'x') return -1;
  // Ages are counted in whole days. With flag_too_old 7, an article 8 days old gives 8 > 7 and is
  // refused. A date that does not parse (negative) skips this check.
  if (flag_too_old > 0) {
    long t = ArticleDateSeconds(x.sx_date);
    if (t >= 0 && (GetSecTime() - t) / 86400 > flag_too_old) return 0;
  }
  // A reply whose references contain watchanswer is ordered in any mode, unless its file name is
  // already known.
  if (flag_watchanswer == 2 && watchanswer[0] && Contains(x.sx_references, watchanswer))
    return FileNameKnown(x) ? 0 : 1;
  int want;
  if (mode == 1) {
    want = 0;  // a '+' rule does not order in this mode
  } else if (mode == 2) {
    // In mode 2 only a '-' rule stops the download. A missing rule means download.
    want = act == '-' ? 0 : 1;
  } else if (max_lines > 0 && x.sx_lines > max_lines) {
    want = 0;
  } else if (act == '+') {
    want = 1;
  } else if (act == '-') {
    want = 0;
  } else if (replyflag > 0 && x.sx_lines <= replyflag && x.sx_references.size() >= 10) {
    want = 1;
  } else if (onlygood) {
    want = n >= 1 && n <= group_anz && CheckGood(x.sx_from, grp[n].grp_name) == 1 ? 1 : 0;
  } else {
    want = 1;
  }
  // Runs last, so it cancels even a '+' rule or a mode-2 download.
  if (want && FileNameKnown(x)) want = 0;
  return want;
}

std::string SubjectFileName(std::string_view subject) {
  // Subjects over 1000 characters, subjects without a dot, and subjects starting with "re:" name
  // no file.
  if (subject.size() > 1000 || subject.find('.') == std::string_view::npos) return "";
  std::string s = plat::AsciiLower(subject);
  if (s.compare(0, 3, "re:") == 0) return "";
  // A quoted name may hold blanks.
  size_t q1 = s.find('"');
  size_t q2 = q1 == std::string::npos ? q1 : s.find('"', q1 + 1);
  // Taken only when a dot lies between the first two quotes. For example "[1/2] \"My File.rar\""
  // gives "my file.rar".
  if (q2 != std::string::npos && s.find('.', q1) < q2) return s.substr(q1 + 1, q2 - q1 - 1);
  // Otherwise the first word with a dot followed by an extension.
  constexpr std::string_view kStops = " <>:\\/()\"[]";
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find_first_of(kStops, start);
    if (end == std::string::npos) end = s.size();
    std::string_view word(s.data() + start, end - start);
    size_t dot = word.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < word.size() &&
        std::isalnum(static_cast<unsigned char>(word[dot + 1])))
      return std::string(word);
    // Once end reaches the string's size, start moves past it and the loop ends.
    start = end + 1;
  }
  return "";
}

// Returns 0 when the append succeeded and 1 otherwise. The line has the same prefix as a job line.
int AddWatch(std::string_view line) {
  std::string text = "+000000000\t";
  text += line;
  text += "\r\n";
  return plat::AppendFile(plat::PathIn(plat::Dir::Data, "watch.txt"), text) ? 0 : 1;
}

std::string JobLine(const XoverFields& x, std::string_view host, std::string_view group, long when) {
  std::string out;
  out.reserve(x.sx_subject.size() + x.sx_from.size() + x.sx_date.size() + x.sx_msgid.size() + host.size() +
              group.size() + 80);
  char num[24];
  // to_chars writes no terminator, so only the characters up to its end pointer are appended. 24
  // bytes hold any long.
  auto number = [&](long v) { out.append(num, size_t(std::to_chars(num, num + sizeof num, v).ptr - num)); };
  out += "+000000000\t";
  number(x.sx_number);
  out += '\t';
  out += x.sx_subject;
  out += '\t';
  out += x.sx_from;
  out += '\t';
  out += x.sx_date;
  out += '\t';
  out += x.sx_msgid;
  out += "\t\t";  // references are left out of job lines
  number(x.sx_size);
  out += '\t';
  number(x.sx_lines);
  out += '\t';
  out += host;
  out += '\t';
  out += group;
  // The 0x1E byte marks the time stamp that follows.
  out += "\t\x1e";
  number(when);
  out += "\t\r\n";
  return out;
}
