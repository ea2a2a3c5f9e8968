// The synchronous body pass: over the connection the synchronous pass
// borrowed (state 400), without the download queue, the orders of one job
// file are fetched one by one with GROUP and ARTICLE and stored; the file is
// then rewritten without what was stored. Pass modes 3 (the host's job
// file), 6 (the same, after the overview pass chose) and 8 ("GetFile.txt").
#include "upstream/bodies/body_sync.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/header_scan.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_record.h"
#include "store/articles.h"
#include "store/groups.h"
#include "upstream/bodies/arrival.h"
#include "upstream/bodies/queue.h"
#include "upstream/finish/auto_decode.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/sync_reader.h"

namespace {

// Results of one step: done (stored, or the group selected), the order not
// fetched (counted), the pass ends.
enum Step { kOk, kSkip, kEnd };

// Text that may follow a command word: no blank, no control character.
bool Plain(const std::string& t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

class BodyPass {
 public:
  BodyPass(int slot, SyncReader& in) : s_(slot), in_(in) {}
  int Run(const std::string& file);

 private:
  Step Order(const JobEntry& e);
  // Sends a command and reads its reply line; false ends the pass.
  bool Command(const std::string& cmd, std::string& reply);
  Step SelectGroup(const std::string& group);
  Step Fetch(const JobEntry& e);
  Step Store(const JobEntry& e, const std::string& article);
  bool Limited();
  void Rewrite(const std::string& file) const;

  int s_;
  SyncReader& in_;
  int rc_ = 0;  // what the pass returns when it ends early
  bool limit_hit_ = false;
  std::string group_;
  std::set<std::string> missing_groups_;
  std::set<std::string> done_;  // stored or found on disk: leave the file
  long received_ = 0, bytes_ = 0, skipped_ = 0;
  int no_group_ = 0, not_found_ = 0, other_ = 0;
};

bool BodyPass::Limited() {
  if (max_messages > 0 && received_ >= max_messages) {
    print("! Stopped because maximum messages are received (%ld)!\r\n", received_);
    limit_hit_ = true;
  } else if (max_kbytes > 0 && bytes_ / 1024 >= max_kbytes) {
    print("! Stopped because maximum kBytes are received (%ld kB)!\r\n", bytes_ / 1024);
    limit_hit_ = true;
  } else if (VolumeExceeded(cs[s_].as_servernumber) || RunStopsForDiskSpace()) {
    limit_hit_ = true;  // the host's traffic limit or the free disk space, as for the queue's runs
  }
  return limit_hit_;
}

bool BodyPass::Command(const std::string& cmd, std::string& reply) {
  if (asOut(s_, cmd.c_str()) != 0) return false;
  if (int rc = in_.Line(reply); rc != 0) {
    rc_ = rc;
    return false;
  }
  return true;
}

Step BodyPass::SelectGroup(const std::string& g) {
  if (g == group_) return kOk;
  std::string line;
  if (!Command("GROUP " + g + "\r\n", line)) return kEnd;
  int code = ReplyCode(line);
  if (code == 211) {
    group_ = g;
    return kOk;
  }
  if (code == 411 || code == 480) {
    if (code == 411)
      print("Download: Group not found (%s)!  Skip all msgs from this group.\r\n", g.c_str());
    else
      print("Download: 480 permission denied to access the group (%s). \r\n", g.c_str());
    missing_groups_.insert(g);
    return kSkip;
  }
  eprint("(%d) [%s] Group select error: %s\r\n", s_, cs[s_].asHostName.c_str(), CutCr(line).c_str());
  return kEnd;
}

// The article as the body run stores it: lines as they came (still
// dot-stuffed, CR LF), our name in front of the Path; and a "Lines:" header
// when the article has none.
Step BodyPass::Fetch(const JobEntry& e) {
  Status(s_, "Download: ", e.msgid.c_str());
  std::string line;
  if (!Command("ARTICLE " + e.msgid + "\r\n", line)) return kEnd;
  int code = ReplyCode(line);
  if (code == 430) {
    print("Missing article. Download next message\r\n");
    ++skipped_;
    ++not_found_;
    return kSkip;
  }
  if (code != 220) {
    eprint("Unknown answer to ARTICLE-Command: %s\r\n", CutCr(line).c_str());
    ++other_;
    return kEnd;
  }
  std::string head, body, piece, whole;
  bool in_head = true, ended = false, has_lines = false, wrong = false;
  long lines = 0;
  for (;;) {
    bool partial = false;
    if (int rc = in_.Data(piece, partial); rc != 0) {
      rc_ = rc;
      return kEnd;
    }
    whole += piece;
    // Held in memory until its line count is known: past the limit the pass ends.
    if (int64_t(head.size() + body.size() + whole.size()) > ArticleLimit()) {
      eprint("! Article too large (more than %ld kB): %s\r\n", long(ArticleLimit() / 1024), e.msgid.c_str());
      ++other_;
      return kEnd;
    }
    if (partial) continue;
    if (whole == ".") break;
    if (!in_head) {
      body += whole + "\r\n";
      ++lines;
    } else if (whole.empty()) {
      in_head = false;
      ended = true;
    } else if (HeaderNameIs(whole, "Path")) {
      head += OwnPathLine(HeaderLineValue(whole)) + "\r\n";
    } else {
      if (WrongMessageId(s_, whole, e.msgid)) wrong = true;
      if (HeaderNameIs(whole, "Lines")) has_lines = true;
      head += whole + "\r\n";
    }
    whole.clear();
  }
  if (wrong) {
    ++other_;
    return kSkip;
  }
  if (ended) {
    if (!has_lines) head += "Lines: " + std::to_string(lines) + "\r\n";
    head += "\r\n";
  }
  return Store(e, head + body);
}

Step BodyPass::Store(const JobEntry& e, const std::string& article) {
  const std::string file = plat::PathIn(plat::Dir::Msg, "temp.ntx");
  FILE* f = copen(file.c_str(), "wb");
  bool ok = f && std::fwrite(article.data(), 1, article.size(), f) == article.size();
  if (f && cclose(f) != 0) ok = false;
  if (!ok) {
    eprint("! Cannot create the message-file: %s \r\n", file.c_str());
    plat::RemoveFile(file);
    rc_ = 2;
    return kEnd;
  }
  const Arrival arrived{.from = ArrivalSource::kDownload, .group = e.group, .msgid = e.msgid, .file = file, .bytes = article};
  if (ArticleArrived(arrived) != 0) {
    ++other_;
    return kSkip;
  }
  ++received_;
  bytes_ += long(article.size());
  done_.insert(e.msgid);
  return kOk;
}

// One order: kEnd ends the pass.
Step BodyPass::Order(const JobEntry& e) {
  if (!Plain(e.msgid) || !MsgIdStorable(e.msgid) || e.msgid[0] != '<' || !Plain(e.group) || !GroupNameSafe(e.group) ||
      GetGroupNumber(e.group) == 0) {
    print("Download: order skipped, group or message-id unusable here ([%s] %s)\r\n", LogText(e.group).c_str(),
          LogText(e.msgid).c_str());
    ++other_;
    return kSkip;
  }
  ArticleRecord rec;
  int found = ArticleFind(e.msgid, rec);
  if (found < 0) {
    eprint("DownloadNext: Fatal error in TreeFind for MsgId !\r\n");
    rc_ = 2;
    return kEnd;
  }
  if (found == 1 && ArticleOnDisk(rec.status)) {
    print("DownloadNext: Already received: %s. Skipped.\r\n", e.msgid.c_str());
    ++skipped_;
    done_.insert(e.msgid);
    return kSkip;
  }
  if (missing_groups_.count(e.group)) {
    ++no_group_;
    return kSkip;
  }
  if (Limited()) return kEnd;
  if (Step st = SelectGroup(e.group); st != kOk) {
    if (st == kSkip) ++no_group_;
    return st;
  }
  return Fetch(e);
}

// The file without the orders done. Read again: lines added meanwhile
// (the pass let other events run) stay.
void BodyPass::Rewrite(const std::string& file) const {
  if (done_.empty()) return;
  std::string text, copy;
  if (!plat::ReadFile(file, text)) return;
  ForEachJobEntry(text, [&](const JobEntry& e) {
    bool order = e.kind == JobEntry::kJob || e.kind == JobEntry::kList;
    if (!order || !done_.count(e.msgid)) copy += e.text;
    return true;
  });
  const std::string newfile = file + ".new";
  if (!plat::WriteFileAtomic(newfile, copy, 0644, true)) {
    print("ReadDownloadFile: Cannot create reduced file (%s). Skipped.\r\n", newfile.c_str());
    return;
  }
  RotateJobFile(file, newfile);
}

int BodyPass::Run(const std::string& file) {
  print("Download: bodies from (%s)\r\n", file.c_str());
  std::string text;
  if (!plat::FileExists(file)) {
    print("DownloadFromHost(): Nothing todo. (%s). Download skipped.\r\n", file.c_str());
    return 0;
  }
  if (!plat::ReadFile(file, text)) {
    print("DownloadFromHost(): Could not read the download file (%s). Download skipped.\r\n", file.c_str());
    return 0;
  }
  std::vector<JobEntry> orders;
  ForEachJobEntry(text, [&](const JobEntry& e) {
    if (e.kind == JobEntry::kJob || e.kind == JobEntry::kList) orders.push_back(e);
    return true;
  });
  for (const JobEntry& e : orders) {
    if (stop_sucking) {
      print("Download(%d) stopped by user.\r\n", s_);
      rc_ = 3;
      break;
    }
    if (Order(e) == kEnd) {
      // A limit ends the pass as done; anything else leaves the
      // connection in an unknown state.
      if (rc_ == 0 && !limit_hit_) rc_ = stop_sucking == 2 ? 3 : 2;
      break;
    }
  }
  if (rc_ == 3) print("Download terminated by users request!\r\n");
  print("=====> Stats: Received: %ld, kBytes: %ld, Skipped: %ld [%d-%d-%d] \r\n", received_, bytes_ / 1024, skipped_,
        no_group_, not_found_, other_);
  Rewrite(file);
  return rc_;
}

}  // namespace

bool BodyPassMode(int mode) { return mode == 3 || mode == 6 || mode == 8; }

int BodySyncPass(int s, int mode, SyncReader& in) {
  const std::string file = mode == 8 ? plat::PathIn(plat::Dir::Data, "GetFile.txt") : HostJobPath(cs[s].asHostName);
  return BodyPass(s, in).Run(file);
}
