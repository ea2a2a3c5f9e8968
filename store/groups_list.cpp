// The global group list: every group the upstream servers offer.
//
//  data/grp-sum.dat  one line per group, "name flag" (flag y, n, x or m; m is
//                    moderated), ascending byte order of the name, CR LF.
//  Temp/grp-new.txt  the lines the last merge added.
//  hosts/GrpList-<server>.txt  a server's LIST reply lines ("name high low
//                    flag"), merged in by UpdateGroupList.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/question.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"

namespace {

// Holds the lines of grp-sum.dat as loaded by the last GlistRead. GlistLine reads it with 1-based
// indexes, and glist_anz holds its size.
std::vector<std::string> glist;

// Returns the text before the first blank, or the whole entry when it has no blank (substr runs to
// the end on npos).
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find(' ')); }

// "name flag" from a LIST reply line: the first of y, n, x, m after the
// first blank; entries without one stay as they are.
std::string Reduce(const std::string& line, int flags) {
  // The letters are tried in the order y, n, x, m against the whole rest of the line. So "alt.test
  // 120 100 y" becomes "alt.test y", and a rest that holds both n and m reduces to n.
  size_t sp = line.find(' ');
  if (sp != std::string::npos) {
    std::string_view rest = std::string_view(line).substr(sp + 1);
    for (char f : {'y', 'n', 'x', 'm'})
      if (rest.find(f) != std::string_view::npos) return line.substr(0, sp + 1) + f;
  }
  // Bit 2 of flags turns on the detailed reports throughout this file.
  if (flags & 2) print("Illegal flag (%s)[%s]\r\n", std::string(NameOf(line)).c_str(), line.c_str());
  return line;
}

// Returns the character just after the first blank. It returns ' ' when there is no blank or
// nothing follows it.
char FlagOf(std::string_view entry) {
  size_t sp = entry.find(' ');
  return sp != std::string_view::npos && sp + 1 < entry.size() ? entry[sp + 1] : ' ';
}

// The prefixes include the dot, so "news" alone and "newsx.foo" do not match.
bool IsBig8(std::string_view name) {
  for (const char* p : {"news.", "comp.", "misc.", "talk.", "sci.", "soc.", "rec.", "humanities."})
    if (name.substr(0, std::strlen(p)) == p) return true;
  return false;
}

}  // namespace

// Merges a server's LIST reply into grp-sum.dat. Flag bit 1 is a test run that does not replace
// the list, bit 2 gives detailed reports, and bit 4 informs the user through Notify. Returns 0 on
// success and -1 on error.
int UpdateGroupList(const char* file, int flags) {
  std::string text;
  if (!file || !plat::ReadFile(file, text)) {
    eprint("UpdateGroupList(): Cannot open group file (%s)\r\n", file ? file : "");
    return -1;
  }
  print("UpdateGroupList(): Reading group list from disk (%ld bytes).\r\n", long(text.size()));
  std::vector<std::string> entries;
  for (std::string& l : plat::SplitLines(text))
    if (!l.empty()) entries.push_back(l.size() > 7999 ? l.substr(0, 7999) : std::move(l));
  text.clear();
  if (entries.empty()) {
    eprint("UpdateGroupList(): Grouplist is empty (%s)\r\n", file);
    if (flags & 4) Notify("No grouplist found on that server.", "Download Grouplist");
    return -1;
  }
  print("Grouplist: %ld entries. Creating index...\r\n", long(entries.size()));

  bool sorted = true;
  // The check uses strict <, so duplicate lines count as unsorted. std::sort on std::string gives
  // byte order, which matches the order of grp-sum.dat that the merge below relies on.
  for (size_t i = 1; i < entries.size() && sorted; ++i) sorted = entries[i - 1] < entries[i];
  if (!sorted) {
    print("Sorting list alfabetically...\r\n");
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries) out += e + "\r\n";
    // The sorted list replaces the server's file on disk, so later runs find it already sorted.
    if (!plat::WriteFileAtomic(file, out)) {
      eprint("UpdateGroupList(): Cannot create temporary list (%s)[errcode:%d]\r\n", file, errno);
      return -1;
    }
  } else {
    print("List is sorted...\r\n");
  }

  print(" -> Updating grouplist.\r\n");
  std::string sum = plat::PathIn(plat::Dir::Data, "grp-sum.dat");
  std::string sum_new = plat::PathIn(plat::Dir::Data, "grp-sum.new");
  std::string old_text;
  // A missing grp-sum.dat makes this an initial run: every server group is added, and the Big-8
  // check is skipped.
  bool initial = !plat::ReadFile(sum, old_text);
  if (initial) print("Existing group list now found - initial run.\r\n");
  std::vector<std::string> old = plat::SplitLines(old_text);
  old_text.clear();
  // Empty lines are removed so that they cannot stop the merge as a smallest name.
  old.erase(std::remove(old.begin(), old.end(), std::string()), old.end());

  std::string out, added;
  long known = 0, server = 0, added_anz = 0, bogus = 0, modflag = 0;
  std::string last_written;
  // Besides writing the line with CR LF, emit remembers the written name for the duplicate check
  // below.
  auto emit = [&](const std::string& e) {
    out += e;
    out += "\r\n";
    last_written = std::string(NameOf(e));
  };
  size_t o = 0;
  // This is a single merge pass over two lists in ascending byte order. Old entries with smaller
  // names are copied first. On an equal name the old entry is kept and a moderation mismatch is
  // counted; otherwise the server entry is added. For example, old {a y, c y} and server {b n, c
  // m} give a y, b n, c y, with b added and one modflag error counted.
  for (const std::string& raw : entries) {
    std::string e = Reduce(raw, flags);
    std::string_view name = NameOf(e);
    // A name listed twice by the server is taken once.
    if (server > 0 && name == last_written) continue;
    ++server;
    while (o < old.size() && NameOf(old[o]) < name) {
      emit(old[o++]);
      ++known;
    }
    if (o < old.size() && NameOf(old[o]) == name) {
      char a = FlagOf(old[o]), b = FlagOf(e);
      if ((a == 'm') != (b == 'm')) {
        ++modflag;
        if (flags & 2) print("Modflag error in (%s). Old: %c, New: %c\r\n", std::string(name).c_str(), a, b);
      }
      emit(old[o++]);
      ++known;
      continue;
    }
    emit(e);
    added += e + "\r\n";
    ++added_anz;
    // A new group in a Big-8 hierarchy is only counted and reported; it is still added.
    if (!initial && IsBig8(name)) {
      ++bogus;
      if (flags & 2) print("Bogus BIG-8 group: (%s)\r\n", std::string(name).c_str());
    }
  }
  // Old entries whose names sort after every server name are kept at the end.
  for (; o < old.size(); ++o) {
    emit(old[o]);
    ++known;
  }
  // Writing goes to grp-sum.new first, so a failure here leaves grp-sum.dat untouched.
  if (!plat::WriteFileAtomic(sum_new, out)) {
    eprint("UpdateGroupList(): Cannot create new grouplist (%s)[errcode:%d]\r\n", sum_new.c_str(), errno);
    return -1;
  }
  std::string newlist = plat::PathIn(plat::Dir::Temp, "grp-new.txt");
  // A failure to write the list of new groups is only logged; the update goes on.
  if (!plat::WriteFileAtomic(newlist, added))
    eprint("UpdateGroupList(): List of new groups not written! (%s)[errcode:%d]\r\n", newlist.c_str(), errno);

  if (flags & 2) {
    print("Bogus groups in Big-8: %ld\r\n", bogus);
    print("Moderation flag errors: %ld\r\n", modflag);
  }
  print("Known  groups: %ld\r\n", known);
  print("Server groups: %ld\r\n", server);
  print("Added  groups: %ld\r\n", added_anz);
  print("Groups now: %ld\r\n", known + added_anz);

  // In a test run (bit 1), grp-sum.new stays beside the unchanged grp-sum.dat.
  if (!(flags & 1)) {
    // rename() replaces the old list in one step: a crash leaves either list.
    if (std::rename(sum_new.c_str(), sum.c_str()) != 0) {
      eprint("UpdateGroupList(): Cannot rename new grouplist (%s)[errcode:%d]\r\n", sum.c_str(), errno);
      return -1;
    }
    print("Grouplist updated.\r\n");
  } else {
    print("Grouplist NOT updated (running 'Test only')\r\n");
  }
  if (flags & 4) {
    std::string t = std::to_string(server) + " groups found.\r\n" +
                    (added_anz ? std::to_string(added_anz) + " groups are new"
                               : std::string("All groups are already known - nothing new."));
    Notify(t.c_str(), "Download Grouplist");
  }
  return 0;
}

// Runs UpdateGroupList on hosts/GrpList-<server>.txt. With renew set, the user must confirm first;
// grp-sum.dat is then removed so that the merge runs as an initial run. Returns -1 for an empty
// server name, a cancel, or a '/' in the name.
int UpdateGroupTest(const char* server, int flags, bool renew) {
  if (!server || !*server) return -1;
  if (renew) {
    if (Ask("This will destroy your original grouplist!\r\n\r\nAre you sure (and have backup'd it?)",
            "GroupList Update manual", kBtnOkCancel, kAnsCancel) != kAnsOk)
      return -1;
    plat::RemoveFile(plat::PathIn(plat::Dir::Data, "grp-sum.dat"));
    Notify("Old grouplist removed.\r\n\r\n", "GroupList Update manual");
  }
  std::string name = std::string("GrpList-") + server + ".txt";
  // A '/' in the server name would place the file outside the hosts directory, so such a name is
  // rejected.
  if (name.find('/') != std::string::npos) return -1;
  return UpdateGroupList(plat::PathIn(plat::Dir::Hosts, name).c_str(), flags);
}

// Returns 0 to accept the name, 1 to let the user retry, and -1 to reject it. A name without a dot
// is accepted without any lookup.
int ValidateGroup(const char* name) {
  std::string n = name ? name : "";
  for (char c : n) {
    char text[512];
    if (std::strchr("*:\\/<>?,| ", c))
      std::snprintf(text, sizeof text, "Groupname contains invalid characters (%c)\r\n\r\n%s", c, n.c_str());
    else if (c >= 1 && c <= 31)
      std::snprintf(text, sizeof text, "Groupname contains invalid hex characters ($%02x)\r\n\r\n%s", c, n.c_str());
    else
      continue;
    return Ask(text, "Orvalt - add group", kBtnOkCancel, kAnsCancel) == kAnsOk ? 1 : -1;
  }
  if (n.find('.') == std::string::npos) return 0;

  std::string sum;
  // The reason text starts as "list not found" and is switched once grp-sum.dat has been read.
  const char* reason = "Local GroupList not found - downloading necessary (Host Window)";
  if (plat::ReadFile(plat::PathIn(plat::Dir::Data, "grp-sum.dat"), sum)) {
    reason = "Group does not exist in the global grouplist - reload GroupLists (Host Window)";
    for (const std::string& line : plat::SplitLines(sum)) {
      // Only a whole name followed by a blank matches, so "alt.foo" does not match the line
      // "alt.foobar y".
      if (line.size() <= n.size() || line.compare(0, n.size(), n) != 0 || line[n.size()] != ' ') continue;
      if (FlagOf(line) == 'm') {
        std::string t = "This group (" + n + ")\r\n\r\n is flagged as 'moderated'!\r\n\r\n";
        Notify(t.c_str(), "Orvalt - add group");
      }
      return 0;
    }
  }
  char text[1024];
  if (n.compare(0, 7, "orvalt.") == 0) {
    std::snprintf(text, sizeof text,
                  "This is a new Orvalt newsgroup.\r\n\r\nYou should announce it in a config group.\r\n\r\n(%s)",
                  reason);
    return Ask(text, "Orvalt - add group", kBtnOkCancel, kAnsCancel) == kAnsOk ? 0 : -1;
  }
  std::snprintf(text, sizeof text,
                "Orvalt cannot verify the existance this group \r\n\r\n %s \r\n\r\n(Reason: %s)\r\n(Use IGNORE if "
                "you want to add it anyway)",
                n.c_str(), reason);
  int a = Ask(text, "Orvalt - add group", kBtnAbortRetryIgnore, kAnsAbort);
  return a == kAnsIgnore ? 0 : a == kAnsRetry ? 1 : -1;
}

long glist_anz = 0;

// Replaces glist with the non-empty lines of grp-sum.dat. On any failure, glist is left empty and
// the count is 0.
int GlistRead() {
  std::string path = plat::PathIn(plat::Dir::Data, "grp-sum.dat");
  std::string text;
  glist.clear();
  glist_anz = 0;
  if (!plat::ReadFile(path, text)) {
    eprint("GroupList(): Cannot open group file (%s)\r\n", path.c_str());
    return -1;
  }
  for (std::string& l : plat::SplitLines(text))
    if (!l.empty()) glist.push_back(std::move(l));
  if (glist.empty()) {
    eprint("GroupList(): Grouplist is empty (%s)\r\n", path.c_str());
    return -1;
  }
  glist_anz = long(glist.size());
  return 0;
}

// The index n is 1-based; any index out of range gives "". The returned pointer is valid only
// until the next GlistRead.
const char* GlistLine(long n) { return n >= 1 && n <= glist_anz ? glist[size_t(n - 1)].c_str() : ""; }
