// Reading bags: rnews batches are split into single-article files, each is
// stored in its group (created when allowed), duplicates are skipped, and in
// clean mode the attachments are decoded and the clean copy is stored.
#include "upstream/bodies/bag_import.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/header_scan.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "decode/autodecode.h"
#include "decode/decode_state.h"
#include "decode/file_names.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store/article_record.h"
#include "store/articles.h"
#include "store/groups.h"
#include "upstream/bodies/arrival.h"
#include "upstream/bodies/bag_file.h"

// When not empty, this replaces the group of every article that ChooseGroup accepted.
std::string ab_target;
// Turns on the old-clean check, the date and multipart group suffix, and the decode-and-clean path
// of ReadOneMsg.
int ab_cleanmode = 0;
// In mail mode, single files whose names contain ".in" are read. They are stored into ab_mailgroup
// instead of the groups in their Newsgroups header.
int ab_mailmode = 0;
std::string ab_mailgroup;

namespace {

// The capacity given to CleanCopy; a larger article sets clean.overflow and is not cleaned.
constexpr int kCleanMax = 65000;
// ReadBag's limit of pending subdirectories; any beyond it are logged and skipped.
constexpr size_t kStackMax = 1001;

std::string cur_err;  // D.err of the directory being read
// The ".don" sibling of the directory being read, where finished files go. ReadBag sets it for
// each directory and BagFinal uses it.
std::string cur_don;
// Set when the fallback group cannot be created. It ends the current bag after its article and
// ends the directory scan.
bool stop_run = false;

// Case-sensitive; callers pass names already lowered.
bool EndsWith(const std::string& s, const char* e) {
  size_t n = std::strlen(e);
  return s.size() >= n && s.compare(s.size() - n, n, e) == 0;
}

bool GroupExists(const std::string& g) { return GetGroupNumber(g) != 0; }

// Copies an article into the stored form: CR LF line ends and dot-stuffed
// lines (a rnews batch carries the article as it is, the store keeps it
// as it goes over the wire).
class StoredWriter {
 public:
  explicit StoredWriter(FILE* f) : f_(f) {}
  bool Put(const char* p, size_t n) {
    out_.clear();
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      // Dot-stuffing: a line that begins with '.' gets a second one, so "a\n.b" becomes
      // "a\r\n..b".
      if (bol_ && c == '.') out_ += '.';
      // last_ survives across Put calls, so a CR at the end of one block and an LF at the start of
      // the next are not given a second CR.
      if (c == '\n' && last_ != '\r') out_ += '\r';
      out_ += c;
      bol_ = c == '\n';
      last_ = c;
    }
    return std::fwrite(out_.data(), 1, out_.size(), f_) == out_.size();
  }
  // Ends a last line that has no line end with CR LF. An empty input (last_ still 0) gets nothing.
  bool Finish() { return last_ == '\n' || last_ == 0 ? true : std::fwrite("\r\n", 1, 2, f_) == 2; }

 private:
  FILE* f_;
  std::string out_;
  bool bol_ = true;
  char last_ = 0;
};

// Picks the group of an article; empty when it is rejected (counted).
std::string ChooseGroup(const std::string& field_in, const std::string& suffix) {
  // Whitespace is removed anywhere in the field, so "a, b" becomes "a,b".
  std::string field;
  for (char c : field_in)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') field += c;
  // Rejections count in rb_errmove, which makes BagFinal move the source file to the error folder.
  if (field.find_first_of("*:\\|?/<>@") != std::string::npos) {
    eprint("Illegal newsgroup chars (%s)\r\n", field.c_str());
    ++rb_reject;
    ++rb_errmove;
    return "";
  }
  std::vector<std::string> groups;
  // Splits on commas and skips empty pieces: "a,,b," gives {a, b}, and an empty field gives no
  // groups.
  for (size_t b = 0; b <= field.size();) {
    size_t e = field.find(',', b);
    if (e == std::string::npos) e = field.size();
    if (e > b) groups.push_back(field.substr(b, e - b));
    b = e + 1;
  }
  // Names from a bag become folders: each is checked like any group name.
  for (const std::string& g : groups)
    if (!GroupNameSafe(g + suffix)) {
      eprint("Illegal newsgroup chars (%s)\r\n", field.c_str());
      ++rb_reject;
      ++rb_errmove;
      return "";
    }
  std::string group;
  // With several groups, the first that exists (suffix included) wins. Otherwise ab_create 2 sends
  // the article to local.bag.nogroup, and any other setting takes the first name, which may be
  // created below.
  if (groups.size() > 1) {
    for (const std::string& g : groups)
      if (GroupExists(g + suffix)) return g + suffix;
    if (ab_create == 2) return "local.bag.nogroup";
    if (ab_create == 1) print("\r\n Groups unknown: (%s)\r\n", field.c_str());
    group = groups[0] + suffix;
  } else if (groups.size() == 1) {
    group = groups[0] + suffix;
  } else {
    // An empty Newsgroups field only gets a group with ab_create 2.
    group = ab_create == 2 ? "local.bag.nogroup" : "";
  }
  if (!group.empty() && GroupExists(group)) {
    // The existing group is marked dirty; ReadBag ends with GroupDataWriteAll(1).
    grp[GetGroupNumber(group)].grp_dirty = 1;
    return group;
  }
  // With ab_create 0, an unknown group is a rejection.
  if (ab_create == 0 || group.empty()) {
    if (iDsp) print("?grp ");
    ++rb_reject;
    ++rb_errmove;
    return "";
  }
  // With ab_create 2, every unknown group, even a single named one, maps to local.bag.nogroup.
  if (ab_create == 2) group = "local.bag.nogroup";
  if (ab_create == 1) print("Create a new group (%s)\r\n", group.c_str());
  if (!GroupExists(group)) {
    // A failing AddNewGroup is accepted if the group exists afterwards. Otherwise stop_run ends
    // the import.
    if (AddNewGroup(group.c_str(), 1, 0, 0) != 0 && !GroupExists(group)) {
      eprint("Cannot add 'local.bag.nogroup', skip this bag-message.\r\n");
      ++rb_reject;
      ++rb_error;
      ++rb_errmove;
      stop_run = true;
      return "";
    }
    // A newly created ".mp" group gets grp_base 0 between reading and writing back its options.
    if (EndsWith(group, ".mp")) {
      int n = GetGroupNumber(group);
      GroupOptions options;
      GroupOptionsRead(n, options);
      grp[n].grp_base = 0;
      GroupOptionsWrite(n, options);
    }
  }
  return group;
}

// The ".x01" style date suffix of clean mode, from the Date header.
std::string DateSuffix(const std::string& date) {
  static const char* const kMon[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
  int day = 0, year = 0;
  char mon[4] = "";
  const char* p = date.c_str();
  // Skips a weekday before the comma.
  if (const char* comma = std::strchr(p, ',')) p = comma + 1;
  // Expects "day month year", so "Tue, 3 Mar 1998 10:00" gives 3, "Mar" and 1998.
  if (std::sscanf(p, "%d %3s %d", &day, mon, &year) != 3) return "";
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (plat::AsciiLower(mon) == kMon[i]) m = i + 1;
  // Two-digit years below 70 become 20xx and the rest 19xx, so "98" becomes 1998.
  if (year < 100) year += year < 70 ? 2000 : 1900;
  print(" %02d.%02d.%04d ", day, m, year);
  if (year < 1998 || year > 2010 || m < 1) return "";
  char s[24];
  // The year becomes one letter counted from 1998 ('a'), so 3 Mar 1998 gives ".a03" and 2010 gives
  // 'm'.
  std::snprintf(s, sizeof s, ".%c%02d", char(year - 1901), m);
  return s;
}

}  // namespace

// Stores one article file. Returns 0 when it was handled: stored, skipped as a duplicate, or
// rejected, with rb_errmove telling BagFinal to move it to the error folder. Returns 2 when it
// cannot be read. A negative result (from CheckOldClean, no article file, or a write error) ends
// the whole import.
int ReadOneMsg(const std::string& file, int extracted) {
  (void)extracted;
  // Reset for each message, because BagFinal reads it right after this call.
  rb_errmove = 0;
  int old_clean = 0;
  if (ab_cleanmode) {
    // A positive result marks an article that was already cleaned: the multipart test and the
    // decode are then skipped.
    old_clean = CheckOldClean(file);
    if (old_clean < 0) return old_clean;
    if (old_clean > 0) print("<%d> ", old_clean);
  }
  std::string head;
  int64_t size = 0;
  // Reads at most 8192 bytes of the header, plus the file size.
  if (!plat::ReadHead(file, 8192, head, size)) {
    eprint("ReadBag(): Error in reading article (EOF). Bag/Msg aborted. (%s)\r\n", file.c_str());
    return 2;
  }
  if (aDsp) print("----------%ld (%ld bytes)\r\n", rb_read + 1, long(size));
  const auto [newsgroups, subject, sent, given_id] =
      ScanHeaders(head, std::array<std::string_view, 4>{"Newsgroups", "Subject", "Date", "Message-ID"});
  std::string msgid = given_id.value;
  std::string own_line;
  if (msgid.size() < 3 || msgid.front() != '<' || msgid.back() != '>') {
    wprint("ReadBag(): Own Message ID created. Old: (%s)\r\n", msgid.c_str());
    long nr = CreateNumber(plat::DirPath(plat::Dir::Data), "!rbctr.txt", 0, 0);
    char id[600];
    std::snprintf(id, sizeof id, "<rb-%08ld@%s.%s>", nr, MyName[0] ? MyName : "orvalt", MyDomain);
    msgid = id;
    own_line = "Message-ID: " + msgid + "\r\n";
  }
  ++rb_read;
  bool duplicate = false;
  ArticleRecord rec;
  // A found record with any of the status bits in 130 counts as a duplicate.
  if (ArticleFind(msgid, rec) == 1 && (rec.status & 130)) {
    ++rb_duplicate;
    duplicate = true;
    if (aDsp) print("Skip dup (%s) ", msgid.c_str());
    if (iDsp) print("*");
    // A duplicate returns at once, except in clean mode with ad_clean_dups on an article not yet
    // cleaned. That one is still decoded for its attachments and is dropped at the duplicate check
    // below.
    if (!(ab_cleanmode && ad_clean_dups && !old_clean)) {
      if (aDsp) print("Skip of NtxFile done.\r\n");
      return 0;
    }
  }
  // The group.
  bool multipart = false;
  std::string suffix;
  if (ab_cleanmode) {
    std::string date = DateSuffix(sent.value);
    if (!old_clean) {
      // A part marker in () or [] with a total of at least 2 and a nonzero section marks a
      // multipart post. Such a post is not decoded and goes to the ".mp" variant of the group.
      for (auto br : {std::pair{'(', ')'}, std::pair{'[', ']'}}) {
        const PartMarker m = ExtractSection(subject.value, br.first, br.second);
        if (m.result == 0 && m.total >= 2 && m.section != 0) {
          multipart = true;
          break;
        }
      }
    }
    // A multipart post dated 3 Mar 1998 gives the suffix ".mp.a03".
    suffix = (multipart ? ".mp" : "") + date;
  }
  // Mail: the configured group; a "#" ends its name, which then ends in
  // ".box", and the article is marked approved.
  std::string mail_head;
  std::string group;
  if (ab_mailmode) {
    // "mail#" gives the group "mail.box" and an Approved line; "mail" gives the group "mail" and
    // no Approved line. Either way the Newsgroups line names the base.
    const size_t hash = ab_mailgroup.find('#');
    const std::string base = ab_mailgroup.substr(0, hash);
    if (hash != std::string::npos) mail_head = "Approved: moderator@" + std::string(MyName) + "." + MyDomain + "\r\n";
    mail_head += "Newsgroups: " + base + "\r\n";
    group = ChooseGroup(hash == std::string::npos ? base : base + ".box", "");
  } else {
    group = ChooseGroup(plat::AsciiLower(newsgroups.value), suffix);
  }
  if (group.empty()) return 0;
  // The target applies only after ChooseGroup accepted the article, so a rejected article stays
  // rejected.
  if (!ab_target.empty()) group = ab_target;

  // The stored article.
  std::string stored;
  FILE* out = NewArticleFile(&stored);
  if (!out) return -2;
  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) {
    std::fclose(out);
    plat::RemoveFile(stored);
    eprint("Error in copying article. Aborted.\r\n");
    return 2;
  }
  const std::string lead = own_line + mail_head;
  // The new Message-ID and the mail headers are written raw, ahead of the original header.
  bool ok = lead.empty() || std::fwrite(lead.data(), 1, lead.size(), out) == lead.size();
  StoredWriter w(out);
  char buf[8192];
  size_t n;
  if (ab_mailmode) {
    // The mail's own routing headers do not go into the group.
    n = std::fread(buf, 1, sizeof buf, in);
    std::string first(buf, n);
    CleanHeader(first);
    ok = ok && w.Put(first.data(), first.size());
  }
  while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = w.Put(buf, n);
  ok = ok && w.Finish();
  std::fclose(in);
  // A failing fclose also counts, since buffered data is only written out there.
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    eprint("Error in writing to new Message-File(%s)[%d]\r\n", stored.c_str(), errno);
    plat::RemoveFile(stored);
    return -3;
  }

  // Decoding and cleaning.
  std::string post = stored;
  // Only single-part articles not yet cleaned are decoded, and only in clean mode with
  // ab_autodecode.
  if (!multipart && !old_clean && ab_autodecode && ab_cleanmode) {
    DecodeInput input;
    input.ad_desdir = plat::JoinPath(plat::DirPath(plat::Dir::Files), group);
    plat::MakeDirs(input.ad_desdir);
    if (aDsp) print("Autodecode --> %s\r\n", input.ad_desdir.c_str());
    CleanCopy clean(kCleanMax);
    input.clean = &clean;
    DecodeReport report;
    int r = AutoDecodeFile(stored.c_str(), nullptr, input, report);
    // On success the clean copy goes to the fixed "cleaned.ntx" in the temp folder and replaces
    // the stored file. That name is removed first because a run may leave it behind.
    if (r == 0 && clean.overflow == 0 && report.ad_errflag == 0) {
      const std::string cleaned = plat::PathIn(plat::Dir::Temp, "cleaned.ntx");
      plat::MakeDirs(plat::DirPath(plat::Dir::Temp));
      plat::RemoveFile(cleaned);
      if (WriteCleanFile(cleaned, clean) == 0) {
        plat::RemoveFile(stored);
        post = cleaned;
      } else {
        ++rb_errmove;
      }
    } else if (duplicate) {
      // dropped below
    } else if (clean.overflow) {
      eprint("Message too large for cleaning.\r\n");
      // A message too large to clean is stored as it is, in the ".mp" variant of its group when
      // that group exists.
      if (GroupExists(group + ".mp")) group += ".mp";
    } else {
      ++rb_errmove;
    }
    // rb_errmove can only have been set in this block here. The stored copy is removed, and
    // BagFinal then moves the source to the error folder.
    if (rb_errmove) {
      plat::RemoveFile(post);
      return 0;
    }
  }
  // Duplicates reach here only through the clean-dup decode; they are dropped after decoding.
  if (duplicate) {
    plat::RemoveFile(post);
    return 0;
  }
  // ArticleArrived takes over the stored or cleaned file and removes it afterwards.
  if (ArticleArrived({.from = ArrivalSource::kBag, .group = group, .msgid = msgid, .file = post}) == 0) {
    ++rb_accepted;
  } else {
    ++rb_error;
    ++rb_errmove;
  }
  if (aDsp) print("End of NtxFile found.\r\n");
  return 0;
}

// After an error the file is moved to the error folder, never over an existing file. Without an
// error, an article split out of a bag is deleted, and any other file is moved to the done folder
// unless ab_nomove is set. Returns 0, -1 when a move fails, or -2 when a remove fails.
int BagFinal(const std::string& file, const std::string& name, bool extracted) {
  if (rb_errmove) {
    const std::string to = plat::JoinPath(cur_err, name);
    if (plat::MoveNoReplace(file, to) != 0) {
      eprint("Cannot move file to ERR-path: (%s) --> (%s)\r\n", file.c_str(), to.c_str());
      return -1;
    }
    ++rb_emoved;
    return 0;
  }
  if (extracted) {
    if (int e = plat::RemoveFile(file); e != 0) {
      eprint("BagFinal: Cannot remove done ntx file (%s)[code:%d]\r\n", file.c_str(), e);
      return -2;
    }
    return 0;
  }
  if (ab_nomove) return 0;
  const std::string to = plat::JoinPath(cur_don, name);
  if (plat::MoveNoReplace(file, to) != 0) {
    eprint("Cannot move file to DON-path: (%s) --> (%s)\r\n", file.c_str(), to.c_str());
    return -1;
  }
  return 0;
}

// Splits a bag into "c%07ld.ntx" files in the same directory. Each file is stored by ReadOneMsg
// and then finished by BagFinal. Returns 0 done, 1 stopped, 2 read or write error, 3 bad length, 4
// no number, 5 no file, or a negative result from ReadOneMsg or BagFinal.
int ReadOneBag(const std::string& dir, const std::string& bag) {
  const std::string path = plat::JoinPath(dir, bag);
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    eprint("ReadOneBag(): Error in reading article (EOF). Bag/Msg aborted. (%s)\r\n", path.c_str());
    return 2;
  }
  if (iDsp) print("BagToxNtx(%s): ", path.c_str());
  int result = 0;
  long count = 0;
  char buf[8192];
  for (;;) {
    if (stop_sucking) {
      print("ReadOneBag: Stopped by users requst\r\n");
      result = 1;
      break;
    }
    const BagRecord rec = NextBagRecord(in);
    if (rec.kind == BagRecord::kEnd) break;
    if (rec.kind == BagRecord::kOther) {
      eprint("Skipped: %s\r\n", rec.line.c_str());
      continue;
    }
    const long long n = rec.length;
    // Without a usable length the next record cannot be found, so the rest of the bag is
    // abandoned.
    if (n < 1) {
      eprint("ReadOneBag: Article-Count wrong [%lld](%s)\r\n", n, path.c_str());
      result = 3;
      break;
    }
    long nr = CreateNumber(plat::DirPath(plat::Dir::Data), "!msgctr.txt", 0, 0);
    if (nr < 0) {
      result = 4;
      break;
    }
    char name[32];
    std::snprintf(name, sizeof name, "c%07ld.ntx", nr);
    const std::string one = plat::JoinPath(dir, name);
    FILE* out = std::fopen(one.c_str(), "wb");
    if (!out) {
      eprint("ReadOneBag(): Cannot create new NTX file (%s)\r\n", one.c_str());
      result = 5;
      break;
    }
    long long left = n;
    // Copies exactly n bytes: "#! rnews 300" takes 300 bytes in one read, and a short read means
    // the bag is truncated.
    while (left > 0 && result == 0) {
      size_t want = left < (long long)sizeof buf ? size_t(left) : sizeof buf;
      size_t got = std::fread(buf, 1, want, in);
      if (got < want) {
        eprint("ReadOneBag(): Error in reading article (EOF). Bag/Msg aborted. (%s)\r\n", path.c_str());
        result = 2;
      }
      if (got && std::fwrite(buf, 1, got, out) != got) {
        eprint("ReadOneBag(): Error in writing article. Bag/Msg aborted. (%s)\r\n", path.c_str());
        result = 2;
      }
      left -= (long long)got;
    }
    std::fclose(out);
    if (result) {
      // A partly written article file is removed, so no half article is left in the directory.
      plat::RemoveFile(one);
      break;
    }
    ++count;
    if (iDsp) {
      print(".");
      if (count % 100 == 0) print("%ld", count);
    }
    // The split-out file is then deleted by BagFinal, or moved to the error folder after an error.
    int r = ReadOneMsg(one, 1);
    if (r < 0) {
      plat::RemoveFile(one);
      result = r;
      break;
    }
    if (BagFinal(one, name, true) != 0) {
      print("ReadOneBag aborted.\r\n");
      result = -1;
      break;
    }
    if (stop_run) break;
    // Serves pending events between articles.
    MessageTest();
  }
  std::fclose(in);
  return result;
}

int ReadBag() {
  // Events are served between files; a second import started meanwhile
  // would share the counters and the files of this one.
  static bool running = false;
  if (running) {
    print("ReadBag(): an import is already running.\r\n");
    return -1;
  }
  struct Running {
    Running() { running = true; }
    ~Running() { running = false; }
  } guard;
  if (stop_sucking) {
    print("Cannot read bags while feeding is stopped.\r\n");
    return 0;
  }
  // The counters cover the whole run, subdirectories included, and are printed once at the end.
  rb_read = rb_accepted = rb_duplicate = rb_reject = rb_error = rb_picdup = rb_picerr = rb_emoved = 0;
  stop_run = false;
  std::vector<std::string> stack;
  // Subdirectories found in a scan are pushed and read after the current directory, the most
  // recently pushed first.
  std::string dir = plat::NativePath(ab_srcpath);
  int result = 0;
  for (;;) {
    print("ReadBag(%s)\r\n", dir.c_str());
    // The done and error siblings are named after the directory and created before its existence
    // is checked.
    cur_don = dir + ".don";
    cur_err = dir + ".err";
    plat::MakeDirs(cur_don);
    plat::MakeDirs(cur_err);
    if (!plat::IsDirectory(dir)) {
      if (fa_active)
        print("ReadBags(%s): Empty directory. Nothing todo.\r\n", dir.c_str());
      else
        eprint("ReadBags(%s): Empty directory. Nothing todo.\r\n", dir.c_str());
      return 0;
    }
    for (const std::string& name : plat::ScanDir(dir)) {
      if (stop_sucking || stop_run) {
        print("Reading bags stopped by 'feed-stop'\r\n");
        stack.clear();
        break;
      }
      const std::string path = plat::JoinPath(dir, name);
      const std::string low = plat::AsciiLower(name);
      if (plat::IsDirectory(path)) {
        if (ab_subdir && !EndsWith(low, ".don") && !EndsWith(low, ".err")) {
          if (stack.size() >= kStackMax) {
            eprint("\r\n OVERFLOW: TOO MANY SUBDIRECTORIES !!!\r\n");
          } else {
            stack.push_back(path);
          }
        }
      } else if (ab_mailmode) {
        if (low.find(".in") != std::string::npos) {
          int r = ReadOneMsg(path, 0);
          // A negative result ends the import at once, without the statistics.
          if (r < 0) return r;
          if (BagFinal(path, name, false) != 0) return -1;
        }
      } else if (EndsWith(low, ".bag") || (EndsWith(low, ".dat") && low[0] == 'b')) {
        int r = ReadOneBag(dir, name);
        // Any nonzero result, a user stop included, ends the import and leaves the bag in place.
        if (r != 0) return r;
        const std::string to = plat::JoinPath(cur_don, name);
        if (plat::MoveNoReplace(path, to) != 0) {
          eprint("Cannot move BAG file to DONE-path:(%s)->(%s)\r\n", path.c_str(), to.c_str());
          return -1;
        }
      } else if (EndsWith(low, ".ntx")) {
        int r = ReadOneMsg(path, 0);
        if (r < 0) return r;
        print(" (err:%ld)\r\n", rb_errmove);
        if (BagFinal(path, name, false) != 0) return -1;
      }
      MessageTest();
    }
    if (stack.empty()) break;
    dir = stack.back();
    stack.pop_back();
    print("Reading subdirectory (%s)\r\n", dir.c_str());
  }
  print("ReadBag(): ---------- Article Statistics ----------\r\n");
  print("Received : %ld\r\n", rb_read);
  print("Accepted : %ld\r\n", rb_accepted);
  print("Duplicate: %ld\r\n", rb_duplicate);
  print("Rejected : %ld\r\n", rb_reject);
  print("Errors   : %ld\r\n", rb_error);
  print("DupPics  : %ld\r\n", rb_picdup);
  print("ErrPics  : %ld\r\n", rb_picerr);
  print("ErrMove  : %ld\r\n", rb_emoved);
  print("ReadBag(): finished....\r\n");
  GroupDataWriteAll(1);
  return result;
}

int ReadBagDirect() {
  // The flag comes back however the run ends, an exception included.
  struct Restore {
    // The old value is captured when the object is built, before flag_nofeed is set below.
    int saved = flag_nofeed;
    ~Restore() { flag_nofeed = saved; }
  } restore;
  flag_nofeed = 1;
  print("ReadBagDirect(): Feeding disabled while reading bags directly.\r\n");
  return ReadBag();
}

int AutoBagRun() {
  // Resets clean mode, mail mode and the target, so bags are read plainly into their own groups;
  // ab_create is kept.
  ab_cleanmode = 0;
  ab_mailmode = 0;
  ab_target.clear();
  return ReadBag();
}
