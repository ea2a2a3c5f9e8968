// A body run on one upstream connection: take the next order, select its
// group, fetch the article into a temporary file, store it (and copy it into
// a bag), and move on; failures pass the order to the next host.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/articles.h"
#include "store/groups.h"
#include "upstream/bodies/arrival.h"
#include "upstream/bodies/bag_file.h"
#include "upstream/bodies/queue.h"
#include "upstream/finish/auto_decode.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_internal.h"

namespace {

// An order of the slot whose ARTICLE is sent (or, for the first of a new
// group, waits for the GROUP reply). Replies come in the order the commands
// went out, so the oldest is the one whose reply is read now.
struct Pending {
  std::string group, msgid;
  long len = 0;
  int retry = 0;  // 4: the second fetch after a wrong message
};

enum : int { kGoOn = 0, kHaltStop = 1, kHaltQuit = 2 };
// A slot's body run: the orders in flight, the temporary file of the oldest,
// the run fetched something, and why it ends once nothing is in flight.
struct BodyRun {
  std::deque<Pending> in_flight;
  std::string body_file;
  bool body_fetched = false;
  int halt = kGoOn;
};
BodyRun run[kSlotArray];

int Depth(int s) {
  int n = cs[s].as_servernumber;
  return AsHostValid(n) ? std::max(1, host[n].pipeline) : kPipelineDefault;
}

void DropFile(int s) {
  if (cs[s].asFile) {
    cclose(cs[s].asFile);
    cs[s].asFile = nullptr;
  }
  if (!run[s].body_file.empty()) plat::RemoveFile(run[s].body_file);
  run[s].body_file.clear();
}

void Idle(int s, const char* status, const char* text) {
  cs[s].sAction = kAsOrder;
  aSetMode(s, kAsIdle, status);
  DownloadCleanup();
  AsIdle(s, text);
}

// A command could not be sent: every order in flight goes back to the
// queue (and on to other hosts) and the connection rests.
void Suspend(int s) {
  print("General error. Socket(%d:%d) suspended.\r\n", s, cs[s].sId);
  DropFile(s);
  while (!run[s].in_flight.empty()) {
    const std::string msgid = run[s].in_flight.front().msgid;
    run[s].in_flight.pop_front();
    DownloadFail(s, msgid);
  }
  Idle(s, "Idle", "AsIdle.");
}

bool SendArticleCommand(int s, const std::string& msgid) {
  if (asOut(s, ("ARTICLE " + msgid + "\r\n").c_str()) == 0) return true;
  Suspend(s);
  return false;
}

// The oldest order in flight becomes the one whose reply is read next: its
// temporary file is opened and the slot waits for the reply to ARTICLE.
bool OpenFront(int s) {
  const Pending& p = run[s].in_flight.front();
  as[s].as_msgid = p.msgid;
  as[s].as_lines = p.len;
  as[s].as_problem = as[s].as_file_error = 0;
  FILE* f = NewArticleFile(&run[s].body_file);
  if (!f) {
    run[s].body_file.clear();
    Suspend(s);
    return false;
  }
  cs[s].asFile = copen2(f, run[s].body_file.c_str());
  cs[s].asFileName = run[s].body_file;
  aSetMode(s, kAsArticle, "Article");
  cs[s].sTimerAct = int(to_response_article);
  Status(s, "Download: ", as[s].as_msgid.c_str());
  return true;
}

// Keeps up to the host's depth of ARTICLE commands in flight, all of the
// current group (a GROUP in between would change what later replies mean).
void Fill(int s) {
  while (run[s].halt == kGoOn && int(run[s].in_flight.size()) < Depth(s) && AsSlotInUse(s)) {
    DownloadPick next = DownloadNext(s, &as[s].as_newsgroup);
    if (next.result != 0) return;
    run[s].in_flight.push_back({next.group, next.msgid, next.lines, 0});
    if (!SendArticleCommand(s, next.msgid)) return;
  }
}

// The first order of a group whose GROUP reply came, or of the current group.
void StartFront(int s) {
  if (!OpenFront(s)) return;
  if (!SendArticleCommand(s, run[s].in_flight.front().msgid)) return;
  Fill(s);
}

// The run ends: nothing (left) to fetch for this connection.
void EndRun(int s) {
  as[s].as_msgid.clear();
  if (run[s].body_fetched) {
    print("[%s] (%d) Download complete. Switching to idle.\r\n", cs[s].asHostName.c_str(), s);
    bool download = cs[s].sAction == kAsDownload;
    Idle(s, "Download done: idle.", "Download: done.");
    if (download && AsSlotInUse(s) && cs[s].asMode == kAsIdle) cs[s].sTimerAct = 5;
  } else {
    print("[%s] (%d) Download queue empty. Switching to idle.\r\n", cs[s].asHostName.c_str(), s);
    Idle(s, "Download empty: idle", "AsIdle.");
  }
}

// With nothing in flight: the next order, with a GROUP first when its group
// is another.
void NextOrder(int s) {
  DownloadPick next = DownloadNext(s);
  if (next.result != 0) {
    EndRun(s);
    return;
  }
  run[s].in_flight.push_back({next.group, next.msgid, next.lines, 0});
  if (next.group != as[s].as_newsgroup) {
    as[s].as_newsgroup = next.group;
    as[s].as_msgid = next.msgid;
    if (asOut(s, ("group " + next.group + "\r\n").c_str()) != 0) {
      Suspend(s);
      return;
    }
    aSetMode(s, kAsGroup, "Group");
    cs[s].sTimerAct = int(to_response_article);
    return;
  }
  StartFront(s);
}

// After the oldest order was settled: the next reply in flight, or the
// end of a halted run, or the next order.
void Advance(int s) {
  if (!run[s].in_flight.empty()) {
    if (OpenFront(s)) Fill(s);
    return;
  }
  const int why = run[s].halt;
  run[s].halt = kGoOn;
  switch (why) {
    case kHaltStop:
      Idle(s, "Download stopped by user: idle.", "AsIdle.");
      if (flag_maxhost > 0 && AsSlotInUse(s)) cs[s].sTimerAct = 10;
      return;
    case kHaltQuit:
      AsQuit(s);
      return;
  }
  NextOrder(s);
}

// Step 8: after each order. Orders already requested still arrive before a
// stop takes effect.
void AfterOrder(int s) {
  int n = cs[s].as_servernumber;
  if (run[s].halt == kGoOn) {
    if (stop_sucking) {
      print("Download(%d) stopped by user.\r\n", s);
      run[s].halt = kHaltStop;
    } else if (AsHostValid(n) && host[n].disable && !(as[s].as_downmode & 16384)) {
      print("Server (%s) stopped - disabled manually by user.\r\n", cs[s].asHostName.c_str());
      run[s].halt = kHaltQuit;
    } else if (VolumeExceeded(n) || RunStopsForDiskSpace()) {
      run[s].halt = kHaltQuit;
    }
  }
  Advance(s);
}

// Success means stored: an article the store refused fails over like one
// the host does not have (to another host, or to the retry list).
void Stored(int s, const std::string& group) {
  const std::string msgid = as[s].as_msgid, file = run[s].body_file;
  run[s].body_fetched = true;
  if (file.empty()) {  // the caller wrote the data to a file of its own
    DownloadSuccess(s, -1);
    return;
  }
  const long size = long(plat::FileSize(file));
  run[s].body_file.clear();
  if (long rc = ArticleArrived({.from = ArrivalSource::kDownload, .group = group, .msgid = msgid, .file = file}); rc != 0) {
    print("Download: article not stored (store error %ld): %s [%s]\r\n", rc, msgid.c_str(), group.c_str());
    DownloadFail(s, msgid);
    return;
  }
  DownloadSuccess(s, size);
}

// The article file could not be written (a full disk, most likely): the
// article is not stored, the orders in flight stay queued, and the run ends
// with one line naming the folder instead of one per article.
void WriteFailed(int s) {
  eprint("Download stopped: disk full or write error in (%s): %s\r\n", plat::DirPath(plat::Dir::Msg).c_str(),
         std::strerror(as[s].as_file_error));
  DropFile(s);
  while (!run[s].in_flight.empty()) {
    run[s].in_flight.pop_front();
    DownloadRelease(s);
  }
  AsQuit(s);
}

// The oldest order in flight, or a stand-in when the slot was driven
// without the queue.
Pending Front(int s) {
  if (!run[s].in_flight.empty()) return run[s].in_flight.front();
  return {as[s].as_newsgroup, as[s].as_msgid, as[s].as_lines, 0};
}

void PopFront(int s) {
  if (!run[s].in_flight.empty()) run[s].in_flight.pop_front();
}

}  // namespace

void BodyRunStart(int s) {
  int n = cs[s].as_servernumber;
  run[s].body_fetched = false;
  run[s].halt = kGoOn;
  run[s].in_flight.clear();
  if (cs[s].sAction == kAsDownload && (as[s].as_downmode & kJobBodies)) {
    if (AsHostValid(n) && host[n].hdonly) {
      print("DownloadFromHost(): Only headers here - start regular download\r\n");
      Idle(s, "Idle", "AsIdle.");
      DownloadManager(1);
      return;
    }
    const std::string file = HostJobPath(AsHostValid(n) ? host[n].name : cs[s].asHostName);
    int rc = ReadDownloadFile(file, 1);
    if (rc < 0) {
      print("DownloadFromHost(): Could not read the download file (%s). Download skipped.\r\n", file.c_str());
      Idle(s, "Idle", "AsIdle.");
      return;
    }
    if (rc == 0 && gsroot.empty()) {
      print("DownloadFromHost(): Nothing todo. (%s). Download skipped.\r\n", file.c_str());
      Idle(s, "Idle", "AsIdle.");
      return;
    }
    print("DownloadFromHost: Starting download of messages\r\n");
  }
  NextOrder(s);
}

void BodyEvent(int s, int event) {
  const Pending front = Front(s);
  switch (event) {
    case kEvGroupSelected:
      StartFront(s);
      return;
    case kEvNoGroup: {
      // The group is missing here. Replies for its other orders in flight
      // come first; then its orders that this connection would take next
      // fail over too, and the run goes on with another group.
      DropFile(s);
      DownloadFail(s, as[s].as_msgid);
      PopFront(s);
      if (!run[s].in_flight.empty()) {
        OpenFront(s);
        return;
      }
      print("Download: Seek for available groups.\r\n");
      DownloadPick next;
      while ((next = DownloadNext(s, &front.group)).result == 0) DownloadFail(s, next.msgid);
      as[s].as_newsgroup = "No.Group.Selected";
      AfterOrder(s);
      return;
    }
    case kEvArticle:
      if (as[s].as_file_error) {
        WriteFailed(s);
        return;
      }
      if (as[s].as_problem & 1) {
        if (flag_keep_bags) CopyToBag(run[s].body_file, "WrongMsg");
        DropFile(s);
        if (front.retry != 4 && !run[s].in_flight.empty()) {
          // Asked once more, behind what is already in flight.
          print("Retry to fetch the message sock: %d, Host (%s)[h#%d]  MsgID: %s\r\n", cs[s].sId, cs[s].asHostName.c_str(),
                cs[s].as_servernumber, front.msgid.c_str());
          Pending again = front;
          again.retry = 4;
          PopFront(s);
          DownloadRequeueLast(s);
          run[s].in_flight.push_back(again);
          if (!SendArticleCommand(s, again.msgid)) return;
          Advance(s);
          return;
        }
        print("(%d) Retry fetching article also failed (wrong msgid again): %s\r\n", s, front.msgid.c_str());
        DownloadFail(s, as[s].as_msgid);
        PopFront(s);
        AfterOrder(s);
        return;
      }
      if (front.retry == 4) print("(%d) Retry fetching article worked: %s\r\n", s, front.msgid.c_str());
      Stored(s, front.group);
      PopFront(s);
      AfterOrder(s);
      return;
    case kEvNotFound:
      print("Missing article. Download next message\r\n");
      DropFile(s);
      DownloadFail(s, as[s].as_msgid);
      PopFront(s);
      AfterOrder(s);
      return;
    case kEvOrdered:
      DropFile(s);
      DownloadDone(s);
      PopFront(s);
      AfterOrder(s);
      return;
    case kEvStop: {
      print("Stop entire download\r\n");
      DropFile(s);
      int n = cs[s].as_servernumber;
      bool order = cs[s].sAction == kAsOrder;
      if (run[s].in_flight.empty()) DownloadFail(s, as[s].as_msgid);
      while (!run[s].in_flight.empty()) {
        const std::string msgid = run[s].in_flight.front().msgid;
        run[s].in_flight.pop_front();
        DownloadFail(s, msgid);
      }
      DownloadServerError(n);
      if (order) DownloadStart(n + 1, 0);
      return;
    }
  }
}

void RegisterBodyRuns() {
  SessionOwner o;
  o.start = BodyRunStart;
  o.event = BodyEvent;
  SetSessionOwner(SessionJob::Bodies, o);
  SetSessionFailedHook([](int n, bool order_run) {
    // An order run moves on to the next host; what no host can take goes to
    // the retry list.
    if (order_run && AsHostValid(n)) DownloadStart(n + 1, 0);
    DownloadCleanup();
  });
}
