// The synchronous overview pass: it borrows a logged-in connection (state
// 400), reads the socket itself while letting other events run, and for each
// group sends GROUP and XOVER, analyses every line as it arrives, writes the
// pass's overview file and files it into the group store at the end.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/analysis.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/headers/header_job.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/line_assembler.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/sync_reader.h"

namespace {

// Holds the state of one synchronous run, shared by the helpers below. mode holds PassMode's
// result, where 9 is the value it returns when no bodies are wanted.
struct Pass {
  int slot = 0;
  int mode = 9;
  bool fetch_all = false;
  bool peer = false;
  std::string host;  // the name the connection uses
  SyncReader* in = nullptr;
  HighMarks* marks = nullptr;  // the host's high-water file, written once per run
};

// Succeeds only when asOut returns 0.
bool Command(Pass& p, const std::string& cmd) { return asOut(p.slot, cmd.c_str()) == 0; }

// A multi-line reply's lines up to "."; `each` sees every line and returns
// false to give the reply up (result 4).
template <class F>
int ReadData(Pass& p, F each) {
  // Returns the reader's nonzero code as it is, 0 at the terminating line, or 4 when each refuses
  // a line. GroupPass treats 3 as the user's stop.
  std::string line;
  for (;;) {
    int rc = p.in->ListLine(line);
    if (rc != 0) return rc;
    if (LineAssembler::IsTerminator(line)) return 0;
    if (!each(line)) return 4;
  }
}

// The list is collected and written when it is complete: a run that fails
// half-way leaves the list on file as it was.
int GroupListPass(Pass& p, bool only_new) {
  // Returns 0 on success. Failure gives 2, or the reader's code if the data was cut short.
  std::string path = GroupListPath(p.host);
  if (path.empty()) {
    eprint("! Cannot open the newsgroups-file (%s) !\r\n", path.c_str());
    return 2;
  }
  std::string text;
  std::string cmd = "list\r\n";
  if (only_new) {
    int64_t date = HighRead(p.host, "newgroups", "date"), time = HighRead(p.host, "newgroups", "time");
    // With no stored stamp, date 10101 is formatted as "010101" and time as "000000" by %06lld.
    if (date <= 0) date = 10101, time = 0;
    char b[64];
    std::snprintf(b, sizeof b, "newgroups %06lld %06lld GMT\r\n", (long long)date, (long long)time);
    cmd = b;
  }
  long count = 0;
  int rc = 2;
  std::string line;
  if (Command(p, cmd) && p.in->Line(line) == 0) {
    int code = ReplyCode(line);
    if (code == 215 || code == 231) {
      rc = ReadData(p, [&](const std::string& l) {
        text += l;
        text += "\r\n";
        ++count;
        return true;
      });
      plat::MakeDirs(plat::DirPath(plat::Dir::Hosts));
      // NEWGROUPS data is appended, while a full list replaces the file as a whole. Nothing is
      // written unless the data ended at its terminator.
      if (rc == 0 && !(only_new ? plat::AppendFile(path, text) : plat::WriteFileAtomic(path, text, 0644, false))) {
        eprint("! Cannot open the newsgroups-file (%s) !\r\n", path.c_str());
        rc = 2;
      }
      // The stamp moves on only after a good write, so a failed run asks again from the old stamp.
      if (rc == 0) {
        print("-----> %ld groups (file:%s)\r\n", count, path.c_str());
        long d, t;
        NewgroupsStamp(&d, &t);
        HighWrite(p.host, "newgroups", "date", d);
        HighWrite(p.host, "newgroups", "time", t);
      }
    } else {
      eprint("! ''215 List of newsgroups follows'' missing !\r\n");
      eprint("Answer was: %s\r\n", CutCr(line).c_str());
    }
  }
  return rc;
}

// The job line of a chosen body (article number 0, empty references, host).
std::string JobLine(const XoverFields& x, const Pass& p, const std::string& group) {
  // The fields are separated by tabs and each line ends in CRLF. The group, a 0x1e byte and the
  // current time close the line.
  return "+000000000\t0\t" + x.sx_subject + "\t" + x.sx_from + "\t" + x.sx_date + "\t" + x.sx_msgid + "\t\t" +
         std::to_string(x.sx_size) + "\t" + std::to_string(x.sx_lines) + "\t" + p.host + "\t" + group + "\t\x1e" +
         std::to_string(long(std::time(nullptr))) + "\t\r\n";
}

// One group: 0 done (or skipped), else the pass ends.
int GroupPass(Pass& p, const std::string& g) {
  // Returns 0 when the group is done or skipped. Any other value ends the pass: 2 for errors or a
  // flooded reply, or the reader's own code.
  const int s = p.slot;
  int gn = GetGroupNumber(g);
  as[s].as_newsgroup = g;
  int64_t high = p.marks->Read("High", g), low = p.marks->Read("Low", g);
  const long ctr = speedup_headers_ctr > 0 ? speedup_headers_ctr : 10;
  // A negative high mark counts up once per pass until the group is tried again. With ctr 10, a
  // 411 writes -10. The next passes write -9, then -8, and so on. At -1, max(0, -10) writes 0, and
  // the pass after that sends GROUP again.
  if (high < 0 && speedup_headers && !p.fetch_all) {
    int64_t next = std::max<int64_t>(high + 1, -ctr);
    p.marks->Write("High", g, next);
    print("xGroup (%s) - n/a (%lld).\r\n", g.c_str(), (long long)next);
    return 0;
  }
  // A negative mark without speedup is treated as a first contact. fetch_all then forces 0 anyway.
  if (high < 0) high = 0;  // first contact
  if (p.fetch_all) {
    print(" All headers: %s\r\n", g.c_str());
    high = 0;
  }
  std::string line;
  if (!Command(p, "group " + g + "\r\n")) return 2;
  if (int rc = p.in->Line(line); rc != 0) return rc;
  int code = ReplyCode(line);
  // Without speedup, a missing group is skipped and its marks stay as they were.
  if (code == 411) {
    if (speedup_headers) {
      p.marks->Write("High", g, -ctr);
      print("Group not available: %s (Next test: %ld)\r\n", g.c_str(), ctr);
    }
    print("Xover: Group not found:(%s)!\r\n", g.c_str());
    return 0;
  }
  long long count = 0, first = 0, last = 0;
  if (code != 211 || std::sscanf(line.c_str(), "%*d %lld %lld %lld", &count, &first, &last) != 3) {
    eprint("Xover: Cant select group (%s)!\r\n", g.c_str());
    eprint("Reply from server (%s): [%d](%s)\r\n", p.host.c_str(), code, CutCr(line).c_str());
    return 2;
  }
  // Numbers beyond any real group are held within bounds, so the range
  // arithmetic below cannot overflow.
  constexpr long long kNumberMax = 1LL << 53;
  // For example, a reported last of 2^60 becomes 2^53. Negative values become 0.
  for (long long* v : {&count, &first, &last}) *v = std::clamp(*v, 0LL, kNumberMax);
  // An empty group takes the server's numbers as its marks, so later passes start from there.
  if (count <= 0) {
    print("Group is empty. Nothing todo.\r\n");
    p.marks->Write("High", g, last);
    p.marks->Write("Low", g, first);
    return 0;
  }
  // A group with its own download options overrides the pass's limits.
  long own_max = 0, percent = xpercent;
  if (grp[gn].grp_downopt) {
    GroupOptions options;
    GroupOptionsRead(gn, options);
    own_max = options.g_xmax;
    if (options.g_xpercent > 0) percent = options.g_xpercent;
  }
  int64_t start = high;
  // The server's last number falls below the stored low mark, so the group restarts from its first
  // article.
  if (!p.fetch_all && start > 0 && last < low) {
    wprint("Server(%s) reorganised ! All new headers (%s) [%lld-%lld=%lld]!\r\n", p.host.c_str(), g.c_str(), first,
           last, count);
    start = first - 1;
  }
  // For a peer, a stored mark more than 10 past the server's last, or a first below the stored
  // low, also restarts the group.
  if (!p.fetch_all && p.peer && start > 0 && (start > last + 10 || first < low)) {
    wprint("Server(%s) reorganised ! Getting all headers again!\r\n", p.host.c_str());
    start = first - 1;
  }
  if (start < 0) start = 0;
  // The range: the first contact takes the newest max_firstcontact articles,
  // a percentage or a fixed count from the settings, else everything new,
  // at most xmax at a time.
  int64_t begin = std::max<int64_t>(first, start + 1), end = last;
  // Example: first=1, last=5000, start=0 and max_firstcontact=1000 give begin=4001 and end=5000.
  // The percentage applies on any pass: first=1, last=1000 and 10% give end=1+1000*10/100=101.
  if (start == 0 && max_firstcontact > 0 && last - first >= max_firstcontact) {
    begin = last - max_firstcontact + 1;
  } else if (percent > 0) {
    end = first + (last - first + 1) * percent / 100;
    print("Percentage: %ld  (%lld-%lld)\r\n", percent, first, (long long)end);
  } else if (xfirst > 0 && start == 0) {
    end = std::min<int64_t>(last, first + xfirst - 1);
    print("First items: %ld    \r\n", xfirst);
  } else if (xlast > 0 && start == 0) {
    begin = std::max<int64_t>(first, last - xlast + 1);
    print("Last items: %ld    \r\n", xlast);
  }
  // Example: begin=4001, end=5000 and a limit of 200 cut end to 4200. The next pass then starts at
  // 4201.
  const long limit = own_max > 0 ? own_max : xmax;
  if (limit > 0 && end - begin + 1 > limit) {
    end = begin + limit - 1;
    print("Limited to first items: %ld    \r\n", limit);
  }
  if (begin > end) {
    print("No new items. Nothing todo.\r\n");
    return 0;
  }
  // The range and counters are set just before the XOVER.
  as[s].as_min_hd = begin, as[s].as_max_hd = end;
  as[s].hd_lines = 0;
  as[s].hd_started = long(std::time(nullptr));
  if (!Command(p, "xover " + std::to_string(begin) + "-" + std::to_string(end) + "\r\n")) return 2;
  if (int rc = p.in->Line(line); rc != 0) return rc;
  if (ReplyCode(line) != 224) {
    eprint("! 224 Data Follows not found !\r\n");
    eprint("Answer was: %s\r\n", CutCr(line).c_str());
    return 2;
  }
  // Every group writes to the same fixed file name. Each file is moved away or removed before the
  // next group starts.
  const std::string tmp = plat::PathIn(plat::Dir::Data, "xover.tmp");
  const std::string jobs = HostJobPath(p.host);
  FILE* out = copen(tmp.c_str(), "wb");
  if (!out) {
    eprint("! Cannot create the xover-file (%s) [code:%d]!\r\n", tmp.c_str(), errno);
    return 2;
  }
  // errno of the first failed write (a full disk): the file is dropped and
  // the marks stay.
  int write_error = std::fprintf(out, "Server: %s\r\nNewsgroup: %s\r\n", p.host.c_str(), g.c_str()) < 0 ? errno : 0;
  long headers = 0, known = 0, good = 0, get = 0;
  // Only modes 2, 6 and 10 run the filters, the article lookup and the download decision. The
  // other modes just write the overview.
  const bool decide = p.mode == 2 || p.mode == 6 || p.mode == 10;
  if (decide) FilterRead(gn);
  std::string wanted, summary;
  XoverFields x;
  hdr::ReplyRange range;
  range.Begin(begin, end);
  int rc = ReadData(p, [&](const std::string& l) {
    ++as[s].hd_lines;
    // A flooded reply returns false, so ReadData gives 4. Lines outside the range are counted but
    // not stored.
    const bool inside = range.Take(l);
    if (range.Flooded()) return false;
    if (!inside) return true;
    ++headers;
    if (headers % 1000 == 0) {
      char t[96];
      std::snprintf(t, sizeof t, "%ld   (%lld-%lld) ", headers, (long long)begin, (long long)end);
      Status(s, "Download: Headers ", t);
    }
    // A line that ScanXover cannot parse counts as a header but is not written.
    if (ScanXover(l, 0, x) != 0) return true;
    // Cancelled, stored, expired or already listed articles get no decision
    // (looked up only where a decision is made: headers-only passes are long).
    ArticleRecord found;
    bool is_known = decide && ArticleFind(x.sx_msgid, found) == 1 &&
                    (found.status & (kStFile | kStCancelled | kStExpired | kStBase | 0x100)) != 0;
    if (is_known) ++known;
    int d = decide && !is_known ? DownloadDecision(x, gn, true) : 0;
    // A negative decision leaves the article out of the overview file as well.
    if (d < 0) return true;
    std::string rec = std::to_string(x.sx_number) + "\t" + x.sx_subject + "\t" + x.sx_from + "\t" + x.sx_date + "\t" +
                      x.sx_msgid + "\t" + x.sx_references + "\t" + std::to_string(x.sx_size) + "\t" +
                      std::to_string(x.sx_lines) + "\t\t\r\n";
    if (!write_error && std::fwrite(rec.data(), 1, rec.size(), out) != rec.size()) write_error = errno ? errno : EIO;
    if (decide && CheckGood(x.sx_from, g) == 1) ++good;
    if (d == 1) {
      ++get;
      wanted += JobLine(x, p, g);
      summary += "Subject: " + x.sx_subject + "\r\nFrom:    " + x.sx_from + "\r\nDate:    " + x.sx_date +
                 "\r\nMsgId:   " + x.sx_msgid + "\r\nXref:    " + x.sx_ext1 + "\r\n\r\n";
    }
    return true;
  });
  // The filters are freed whatever ReadData returned.
  if (decide) FilterFree();
  if (cclose(out) != 0 && !write_error) write_error = errno ? errno : EIO;
  range.Report(s);
  if (rc == 0 && write_error) {
    hdr::LogWriteFailed(tmp, write_error);
    rc = 2;
  }
  // On any failure the file is removed and the marks stay. A result of 4 is reported to the caller
  // as 2.
  if (rc != 0) {
    plat::RemoveFile(tmp);
    if (rc == 3) print("Xover terminated by User's request\r\n");
    return rc == 4 ? 2 : rc;
  }
  // The chosen bodies are appended to the host's job file before the marks move. A job file left
  // empty is removed.
  if (!wanted.empty()) plat::AppendFile(jobs, wanted);
  if (!summary.empty()) plat::AppendFile(plat::PathIn(plat::Dir::Data, "xlog.txt"), summary);
  if (plat::FileSize(jobs) == 0)
    if (plat::RemoveFile(jobs) != 0) eprint("! Could not remove the empty DownFile (%s)!\r\n", jobs.c_str());
  // The high mark becomes end, so a range cut short by a limit continues at end+1 on the next
  // pass.
  p.marks->Write("High", g, end);
  p.marks->Write("Low", g, first);
  print("=====> xStats: Headers:%ld, known:%ld, new:%ld, good:%ld, Get:%ld \r\n", headers, known, headers - known, good,
        get);
  std::string final_path = XoverFilePath(g, p.host);
  if (final_path.empty()) return 2;
  plat::MakeDirs(GroupDir(g));
  if (int e = plat::MoveNoReplace(tmp, final_path); e != 0) {
    eprint("!Could not rename the xover-file (%s) to (%s) - code:%d\r\n", tmp.c_str(), final_path.c_str(), e);
    return 2;
  }
  XmanAddAll(g);
  return 0;
}

// The pass's group names from a source ("*default", "*usenet", a file, or one group).
std::vector<std::string> PassGroups(const Pass& p, const std::string& source) {
  // Keeps only names that start with a lowercase letter. Names starting with "orvalt." are left
  // out on a non-peer host, as are names that are unsafe or no longer listed.
  std::vector<std::string> out;
  for (const std::string& raw : HeaderGroups(source, p.slot)) {
    unsigned char c = raw.empty() ? 0 : static_cast<unsigned char>(raw[0]);
    if (c < 'a' || c > 'z') continue;
    if (!p.peer && raw.compare(0, 7, "orvalt.") == 0) {
      print("Orvalt-Group (%s) skipped at Usenet-server (%s)\r\n", raw.c_str(), p.host.c_str());
      continue;
    }
    if (!HeaderNameSafe(raw) || GetGroupNumber(raw) == 0) {
      print("Group (%s) no more in grouplist. Skipped.\r\n", raw.c_str());
      continue;
    }
    out.push_back(raw);
  }
  return out;
}

}  // namespace

// Returns 1 when a user stop was already set, 3 when the user stops after a group, and otherwise
// the first nonzero group result or the pass's own result.
int AutoMain(int s) {
  if (stop_sucking) {
    print("Xover-Download: User-STOP was active. Dont start!\r\n");
    return 1;
  }
  Pass p;
  p.slot = s;
  p.host = cs[s].asHostName;
  p.peer = as[s].as_orvaltflag != 0;
  const int jm = as[s].as_downmode;
  p.fetch_all = (jm & kJobFetchAll) != 0;
  p.mode = PassMode(s);
  if (!HeaderNameSafe(p.host)) {
    eprint("Xover: host name refused as a file name (%s)\r\n", p.host.c_str());
    return 2;
  }
  SyncReader reader(s, cs[s].sId);
  p.in = &reader;
  as[s].hd_started = long(std::time(nullptr));
  as[s].hd_lines = 0;
  // Mode 7 fetches only the group list, and modes 3 and 8 run only the body pass. Other modes walk
  // the groups, and mode 6 runs the body pass after them.
  if (p.mode == 7) {
    print((jm & kJobNewGroups) ? "Download new groups from server\r\n" : "Download grouplist from server\r\n");
    Status(s, (jm & kJobNewGroups) ? "NewGroups:" : "Grouplist:", "downloading.");
    return GroupListPass(p, (jm & kJobNewGroups) != 0);
  }
  if (p.mode == 3 || p.mode == 8) return BodySyncPass(s, p.mode, reader);
  std::string source = HeaderGroupSource(s);
  if (jm & kJobCurrentGroup) print("Download just the actual newsgroup (%s)\r\n", source.c_str());
  HighMarks marks(p.host);
  p.marks = &marks;
  long done = 0;
  for (const std::string& g : PassGroups(p, source)) {
    // Once max_groups is reached, the remaining groups are only logged and never fetched.
    if (max_groups > 0 && done >= max_groups) {
      print("! Stopped after max_groups (too much newsgroups): %ld!\r\n", max_groups);
      print("(not used: %s)\r\n", g.c_str());
      continue;
    }
    ++done;
    int rc = GroupPass(p, g);
    // The user stop is checked after each group, before that group's result.
    if (stop_sucking == 2) {
      print("Download-Xover terminated by users request!\r\n");
      return 3;
    }
    if (rc != 0) return rc;
    Status(s, "Download: Headers ", g.c_str());
  }
  print("End of Grouplist reached.\r\n");
  // The marks are saved only here. Any earlier return skips the save, so the run's marks are not
  // kept.
  marks.Save();
  return p.mode == 6 ? BodySyncPass(s, p.mode, reader) : 0;
}

// Precedence: the group-list flag first, then the pass wished for this exact connection (sock must
// equal its sId), then a body-pass default mode, and finally 9 or 2.
int PassMode(int s) {
  const int jm = as[s].as_downmode, n = cs[s].as_servernumber;
  if (jm & kJobGroupList) return 7;
  if (hdr::ValidHost(n) && hdr::want_pass[n].mode && hdr::want_pass[n].sock == cs[s].sId) return hdr::want_pass[n].mode;
  if (BodyPassMode(int(def_mode)) && !xover_only) return int(def_mode);
  return (xover_only || !(jm & kJobBodies)) ? 9 : 2;
}
