// A body run on one upstream connection: take the next order, select its
// group, fetch the article into a temporary file, store it (and copy it into
// a bag), and move on; failures pass the order to the next host.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/articles.h"
#include "store/groups.h"
#include "upstream/auto_decode.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/session_internal.h"

namespace {

// A bag file of at most this many bytes (1048576) is extended; a larger one makes CopyToBag open a
// new one.
constexpr long kBagMax = 1048576;

// Per slot: the temporary article file, the run fetched something, and the
// wrong-message retry under way.
std::string body_file[kSlotArray];
// Set by Stored; EndRun uses it to tell a finished run from one that found nothing to fetch.
bool body_fetched[kSlotArray];
// The value 4 marks the single repeat after a wrong article arrived, so a second wrong one fails
// the order over.
int as_retry[kSlotArray];

// Closes and deletes the slot's temporary article file; does nothing when no file is open or
// named.
void DropFile(int s) {
  if (asFile[s]) {
    cclose(asFile[s]);
    asFile[s] = nullptr;
  }
  if (!body_file[s].empty()) plat::RemoveFile(body_file[s]);
  body_file[s].clear();
}

// Sets the slot back to an order action in mode 304, runs the queue's end-of-run cleanup and then
// idles the session.
void Idle(int s, const char* status, const char* text) {
  sAction[s] = kAsOrder;
  aSetMode(s, 304, status);
  DownloadCleanup();
  AsIdle(s, text);
}

void SendArticle(int s);

// The run ends: nothing (left) to fetch for this connection.
void EndRun(int s) {
  as_msgid[s].clear();
  if (body_fetched[s]) {
    print("[%s] (%d) Download complete. Switching to idle.\r\n", asHostName[s].c_str(), s);
    bool download = sAction[s] == kAsDownload;
    Idle(s, "Download done: idle.", "Download: done.");
    // Only a download run that fetched something and is still in use in mode 304 after going idle
    // gets its timer set to 5.
    if (download && AsSlotInUse(s) && asMode[s] == 304) sTimerAct[s] = 5;
  } else {
    print("[%s] (%d) Download queue empty. Switching to idle.\r\n", asHostName[s].c_str(), s);
    Idle(s, "Download empty: idle", "AsIdle.");
  }
}

// Step 3: the order DownloadNext chose, with a GROUP first when its group
// is another.
void BeginOrder(int s) {
  // DownloadNext leaves the chosen order in down_msgid, down_lines and down_group.
  as_msgid[s] = down_msgid;
  as_lines[s] = down_lines;
  as_retry[s] = 0;
  // GROUP is sent only on a change of group. Its reply arrives as kEvGroupSelected, which sends
  // the ARTICLE. The name is recorded before the reply, so kEvNoGroup can read it.
  if (down_group != as_newsgroup[s]) {
    as_newsgroup[s] = down_group;
    if (asOut(s, ("group " + down_group + "\r\n").c_str()) != 0) {
      print("General error. Socket(%d:%d) suspended.\r\n", s, sId[s]);
      DownloadFail(s);
      Idle(s, "Idle", "AsIdle.");
      return;
    }
    aSetMode(s, 301, "Group");
    sTimerAct[s] = int(to_response_article);
    return;
  }
  SendArticle(s);
}

void NextOrder(int s) {
  // Any result other than 0 (1 none, -1 index error) ends the run.
  if (DownloadNext(s) != 0)
    EndRun(s);
  else
    BeginOrder(s);
}

void SendArticle(int s) {
  // The temporary name is the counter value padded to eight digits: 42 gives "00000042.ntx" in the
  // message folder.
  long nr = CreateNumber(plat::DirPath(plat::Dir::Data), "!tempctr.dat", 0, 0);
  if (nr < 0) {
    eprint("! Cannot create temporary message-file-number.\r\n");
    DownloadFail(s);
    Idle(s, "Idle", "AsIdle.");
    return;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%08ld.ntx", nr);
  body_file[s] = plat::PathIn(plat::Dir::Msg, name);
  asFile[s] = copen(body_file[s].c_str(), "wb");
  if (!asFile[s]) {
    eprint("! Cannot create the message-file: %s \r\n", body_file[s].c_str());
    body_file[s].clear();
    DownloadFail(s);
    Idle(s, "Idle", "AsIdle.");
    return;
  }
  // The session engine writes the article into this file; the problem bits are cleared so that
  // kEvArticle sees only this fetch's.
  asFileName[s] = body_file[s];
  as_problem[s] = 0;
  aSetMode(s, 302, "Article");
  sTimerAct[s] = int(to_response_article);
  Status(s, "Download: ", as_msgid[s].c_str());
  if (asOut(s, ("ARTICLE " + as_msgid[s] + "\r\n").c_str()) != 0) {
    print("General error. Socket(%d:%d) suspended.\r\n", s, sId[s]);
    // On a failed send the temporary file is deleted before the order fails over.
    DropFile(s);
    DownloadFail(s);
    Idle(s, "Idle", "AsIdle.");
  }
}

// Step 8: after each order.
void AfterOrder(int s) {
  int n = as_servernumber[s];
  // Checked in this order after every order: a stop by the user idles the slot, a host disabled by
  // hand quits unless downmode bit 16384 is set, a reached volume quits, and otherwise the next
  // order starts.
  if (stop_sucking) {
    print("Download(%d) stopped by user.\r\n", s);
    Idle(s, "Download stopped by user: idle.", "AsIdle.");
    if (flag_maxhost > 0 && AsSlotInUse(s)) sTimerAct[s] = 10;
    return;
  }
  if (AsHostValid(n) && host[n].disable && !(as_downmode[s] & 16384)) {
    print("Server (%s) stopped - disabled manually by user.\r\n", asHostName[s].c_str());
    AsQuit(s);
    return;
  }
  if (VolumeExceeded(n)) {
    AsQuit(s);
    return;
  }
  NextOrder(s);
}

void Stored(int s) {
  const std::string group = as_newsgroup[s], msgid = as_msgid[s], file = body_file[s];
  // Success is reported for the oldest order before storing, so a failing store below still counts
  // as success.
  DownloadSuccess(s);
  body_fetched[s] = true;
  if (file.empty()) return;  // the caller wrote the data to a file of its own
  // Steps in order: bag copy, decode, storing, then removal of any file left behind.
  if (flag_keep_bags) CopyToBag(file, group);
  DownloadDecode(group, file);
  long rc = XmanAddArticle(group.c_str(), file.c_str(), msgid);
  if (rc != 0) eprint("Download: Error in XmanAddArticle [%ld]\r\n", rc);
  // The store moved the file into place, or it failed and the copy is gone.
  if (plat::FileExists(file)) plat::RemoveFile(file);
  body_file[s].clear();
}

}  // namespace

void BodyRunStart(int s) {
  int n = as_servernumber[s];
  body_fetched[s] = false;
  // Only a download run with the body bit reads the host's own job file; an order run goes
  // straight to the shared queue.
  if (sAction[s] == kAsDownload && (as_downmode[s] & kJobBodies)) {
    // On a header-only host the slot idles and an order run is started on the best host.
    if (AsHostValid(n) && host[n].hdonly) {
      print("DownloadFromHost(): Only headers here - start regular download\r\n");
      Idle(s, "Idle", "AsIdle.");
      DownloadManager(1);
      return;
    }
    const std::string file = HostJobPath(AsHostValid(n) ? host[n].name : asHostName[s]);
    // Mode 1 rewrites the file without satisfied orders. -1 skips the run; 0 skips it only when
    // the queue is empty.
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
  switch (event) {
    case kEvGroupSelected:
      SendArticle(s);
      return;
    case kEvNoGroup: {
      // The group is missing here: its orders that this connection would
      // take next fail over too; the run goes on with another group.
      DropFile(s);
      // For example, with a1 and a2 queued in alt.x and b1 in comp.y: after alt.x is refused, a1
      // and a2 fail over and b1 begins with a GROUP comp.y.
      const std::string group = as_newsgroup[s];
      DownloadFail(s);
      print("Download: Seek for available groups.\r\n");
      // With a name no real group has, the next order's group always differs, so BeginOrder sends
      // a GROUP.
      as_newsgroup[s] = "No.Group.Selected";
      for (;;) {
        if (DownloadNext(s) != 0) {
          EndRun(s);
          return;
        }
        if (down_group != group) {
          BeginOrder(s);
          return;
        }
        as_msgid[s] = down_msgid;
        DownloadFail(s);
      }
    }
    case kEvArticle:
      // Problem bit 1 marks a wrong article; it is kept in the "WrongMsg" bag and asked for
      // exactly once more.
      if (as_problem[s] & 1) {
        CopyToBag(body_file[s], "WrongMsg");
        if (as_retry[s] != 4) {
          as_retry[s] = 4;
          print("Retry to fetch the message sock: %d, Host (%s)[h#%d]  MsgID: %s\r\n", sId[s], asHostName[s].c_str(),
                as_servernumber[s], as_msgid[s].c_str());
          DropFile(s);
          SendArticle(s);
          return;
        }
        print("(%d) Retry fetching article also failed (wrong msgid again): %s\r\n", s, as_msgid[s].c_str());
        DropFile(s);
        DownloadFail(s);
        AfterOrder(s);
        return;
      }
      if (as_retry[s] == 4) print("(%d) Retry fetching article worked: %s\r\n", s, as_msgid[s].c_str());
      Stored(s);
      AfterOrder(s);
      return;
    case kEvNotFound:
      print("Missing article. Download next message\r\n");
      DropFile(s);
      DownloadFail(s);
      AfterOrder(s);
      return;
    case kEvOrdered:
      // The order was placed at a peer: nothing is stored, and the temporary file goes.
      DropFile(s);
      DownloadDone(s);
      AfterOrder(s);
      return;
    case kEvStop: {
      print("Stop entire download\r\n");
      DropFile(s);
      // The order fails over and the host error is recorded. Only an order run moves on to host n
      // + 1, and DownloadStart takes 1 for a number past the end; a download run stops here.
      int n = as_servernumber[s];
      bool order = sAction[s] == kAsOrder;
      DownloadFail(s);
      DownloadServerError(n);
      if (order) DownloadStart(n + 1, 0);
      return;
    }
  }
}

int CopyToBag(const std::string& file, const std::string& group) {
  std::string dir = plat::DirPath(plat::Dir::Bag);
  // A bag per group needs a name that GroupNameSafe accepts; it lives in a subfolder with its own
  // counter, else the counter is kept in the data folder.
  if (bag_per_group) {
    if (!GroupNameSafe(group)) return -2;
    dir = plat::JoinPath(dir, group);
  }
  plat::MakeDirs(dir);
  const std::string counter_dir = bag_per_group ? dir : plat::DirPath(plat::Dir::Data);
  // The call with argument 1 gives the bag to extend, which is used only if it exists, has at most
  // kBagMax bytes and opens. Otherwise the call with argument 0 gives a new number, for example 7
  // gives "an000007.bag".
  long nr = CreateNumber(counter_dir, "!bagctr.dat", 1, 0);
  char name[32];
  std::snprintf(name, sizeof name, "an%06ld.bag", nr);
  std::string path = plat::JoinPath(dir, name);
  int fd = -1;
  if (nr > 0 && plat::FileExists(path) && plat::FileSize(path) <= kBagMax) {
    print("Extend old Bag-File(%s): Size: %ld KBytes\r\n", path.c_str(), long(plat::FileSize(path) / 1024));
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) print("Could not extend the old bag-file (%s). Create a new one.\r\n", path.c_str());
  }
  if (fd < 0) {
    nr = CreateNumber(counter_dir, "!bagctr.dat", 0, 0);
    if (nr < 0) {
      eprint("CopyToBag(): Cannot create bag-number! \r\n");
      return -1;
    }
    std::snprintf(name, sizeof name, "an%06ld.bag", nr);
    path = plat::JoinPath(dir, name);
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      eprint("CopyToBag(): Cannot create the bagfile: [%s]\r\n", path.c_str());
      return -2;
    }
  }
  std::string article;
  if (!plat::ReadFile(file, article)) {
    close(fd);
    eprint("CopyToBag() Cannot re-open the message-file [%s]\r\n", file.c_str());
    return -3;
  }
  // One write per article keeps an article whole in the bag even when
  // another writer appends at the same time.
  std::string out = "#! rnews " + std::to_string(article.size()) + "\n" + article;
  // A short write counts as failure. Results: 0 written, -1 no number, -2 bad group name or no
  // file, -3 article unreadable, -5 write error.
  bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size());
  close(fd);
  if (!ok) {
    eprint("CopyToBag(): Error in writing bag-file.\r\n");
    return -5;
  }
  return 0;
}
