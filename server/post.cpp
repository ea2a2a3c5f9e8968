// POST and IHAVE, the reading of the article in pieces (paced for callers
// that are not full speed) and the line writer.
#include "server/post.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/access.h"
#include "server/deliver.h"
#include "store/article_record.h"
#include "store/groups.h"

namespace {

// A line longer than this is written in parts (never with a line end of
// its own); header lines are far shorter in practice.
constexpr size_t kLineMax = 1 << 20;
// Reads per notification for full-speed callers.
constexpr int kFullSpeedReads = 32;

// Writer state for each slot, indexed by slot number. StartPosting fills it, Take and Complete
// read it, and PostingAbort and Cleanup reset it.
PostState post_state[kSlotArray];
// Set while the command handler itself takes the bytes that followed the
// command: the interpreter's loop then goes on by itself.
bool in_command = false;

// Every reply goes out through cOut, tagged with the slot's current sId.
void Reply(int slot, std::string_view text) { cOut(slot, cs[slot].sId, text); }

const char* CallerName(int slot) { return cs[slot].asHostName.empty() ? "???" : cs[slot].asHostName.c_str(); }

// Resets the writer state to its defaults (in header, counters zero, names empty) and forgets
// sFile without closing it. Complete and PostingAbort close the file before they call this.
void Cleanup(int slot) {
  post_state[slot] = PostState{};
  cs[slot].sFile = nullptr;
  // Clearing sFlag drops any pacing hold left by ServerPacedRead, so the next posting's reads are
  // not ignored.
  cs[slot].sFlag = 0;
}

// The start of a POST and its IHAVE form (`offered` not empty).
void StartPosting(int slot, const std::string& offered) {
  bool ihave = !offered.empty();
  // A fresh counter value from !postctr.txt in the data folder names the posting file. A negative
  // value means the counter could not be written.
  long n = CreateNumber(plat::DirPath(plat::Dir::Data), "!postctr.txt", 0, 0);
  if (n < 0) {
    eprint("Cannot write the new posting counter !\r\n");
    Reply(slot, "440 Error: Posting not possible - Internal error 1.\r\n");
    return;
  }
  char name[32];
  // %04ld pads to at least four digits: 7 gives post0007.txt and 12345 gives post12345.txt. The
  // "post" prefix and ".txt" suffix are what PostFilesCleanup scans for.
  std::snprintf(name, sizeof name, "post%04ld.txt", n);
  std::string path = plat::PathIn(plat::Dir::Temp, name);
  FILE* f = copen(path.c_str(), "wb");
  // A second attempt is made only when the temporary folder could be recreated.
  if (!f && plat::MakeDirs(plat::DirPath(plat::Dir::Temp))) f = copen(path.c_str(), "wb");  // folder removed meanwhile
  if (!f) {
    // IHAVE refusals use 436 (try later) and POST refusals use 440.
    std::string reply =
        (ihave ? "436 Error: Cannot create Posting File (" : "440 Error: Cannot create Posting File (") + path +
        (ihave ? "). TRy later.\r\n" : "). Try later.\r\n");
    eprint("%s", reply.c_str());
    Reply(slot, reply);
    return;
  }
  // The state is reset before the new names and file are stored, so nothing of an earlier posting
  // on this slot survives.
  Cleanup(slot);
  post_state[slot].file_name = path;
  // This name stays until a Newsgroups header line replaces it. Complete looks it up as it stands.
  post_state[slot].newsgroup = "p_newsgroup";
  post_state[slot].offered = offered;
  cs[slot].sFile = f;
  cs[slot].sSpeed = int(speed_incoming);
  Reply(slot, ihave ? "335 send article to be transfered. End with <CR-LF>.<CR-LF>\r\n"
                    : "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n");
  SetMode(slot, kSlotPosting, nullptr);
  // 1 for POST and 2 for IHAVE. Take and Complete read this value to choose their reply codes.
  cs[slot].sMode2 = ihave ? 2 : 1;
  // The inactivity timeout is set for the posting. Complete restores timer_inact.
  cs[slot].sTimerAct = int(to_incoming);
  // The +1 is matched by a -1 in Complete, in Take's write failure, in PostingInactive or in
  // PostSlotEnd.
  PostCounter(+1);
  // Bytes that came with the command line sit in sTelnet and are taken at once. While in_command
  // is set, ServerPacedRead does not call NntpResume.
  if (!cs[slot].sTelnet.empty()) {
    in_command = true;
    ServerPacedRead(slot);
    in_command = false;
  }
}

void Complete(int slot) {
  PostState& st = post_state[slot];
  bool ihave = cs[slot].sMode2 == 2;
  // The file is closed here because PostNewArticle reopens it by name for reading.
  cclose(cs[slot].sFile);
  cs[slot].sFile = nullptr;
  SetMode(slot, kSlotReady, nullptr);
  cs[slot].sTimer = 0;
  cs[slot].sTimerAct = int(timer_inact);
  std::string group = st.newsgroup;
  // A caller posts only into a group it can see; one it cannot see is
  // answered as if it did not exist.
  int g = GetGroupNumber(group.substr(0, group.find(',')));
  // A group that exists but is not allowed skips PostNewArticle and is answered through the
  // kPostNoGroup branch.
  bool hidden = g != 0 && !GroupAllowed(slot, g);
  if (hidden)
    print("(%d) Post to newsgroup (%s) refused: not among the caller's groups.\r\n", slot, grp[g].grp_name.c_str());
  int r = hidden ? kPostNoGroup : PostNewArticle(slot, st.file_name.c_str(), group, st.body_lines, ihave, st.offered);
  const char* reply;
  switch (r) {
    // Result codes map to IHAVE replies 235/435/436/437 and POST replies 240/441.
    case kPostOk:
      // Feeds to upstream servers are not built yet: the reply says so.
      print("(%d) Article %s stored locally only, not sent upstream.\r\n", slot, add_msgid.c_str());
      reply = ihave ? "235 article transferred ok (stored locally only, not sent upstream)\r\n"
                    : "240 article posted ok (stored locally only, not sent upstream)\r\n";
      break;
    case kPostDuplicate:
      reply = ihave ? "435 article not wanted - do not send it. (Already here)\r\n"
                    : "441 posting failed! Duplicate Message-ID\r\n";
      break;
    case kPostBadId:
      reply = ihave ? "437 article rejected - invalid Message-ID\r\n" : "441 posting failed! Invalid Message-ID\r\n";
      break;
    case kPostIdMismatch:
      // Only IHAVE can get here, because POST passes an empty offered id.
      reply = "437 article rejected - Message-ID differs from the one offered\r\n";
      break;
    case kPostIndexError:
      reply = ihave ? "436 transfer failed - try again later\r\n" : "441 Posting failed. Internal error !\r\n";
      break;
    case kPostNoGroup:
      // kPostNoGroup also covers file open and remove failures. Only an unknown or hidden group
      // gets the "not found" answer; the rest fall through to the internal error reply.
      if (hidden || g == 0) {
        std::string text =
            (ihave ? "437 article rejected! Newsgroup not found (" : "441 posting failed! Newsgroup not found (") +
            group + ")!\r\n";
        eprint("%s", text.c_str());
        Reply(slot, text);
        // The reply has already been sent, so none is sent below.
        reply = nullptr;
        break;
      }
      [[fallthrough]];
    default:
      eprint("!! Critical: Posting could not be done !\r\n");
      reply = ihave ? "436 transfer failed - try again later\r\n" : "441 Posting failed. Internal error !\r\n";
  }
  if (reply) Reply(slot, reply);
  // A refused article leaves no posting file behind.
  if (plat::FileExists(st.file_name)) plat::RemoveFile(st.file_name);
  PostCounter(-1);
  Status(slot, "Post: ", "Article received.");
  Cleanup(slot);
}

// Hands `n` bytes to the writer; true when the posting ended (either way).
bool Take(int slot, const char* data, size_t n) {
  size_t used = 0;
  int r = PostMess(post_state[slot], cs[slot].sFile, data, n, used);
  if (r < 0) {
    eprint("441 posting failed: Fatal error in writing message to disk !\r\n");
    Reply(slot, cs[slot].sMode2 == 2 ? "436 transfer failed: Fatal error in writing message to disk !\r\n"
                                  : "441 posting failed: Fatal error in writing message to disk !\r\n");
    // PostingAbort closes and deletes the posting file and resets the state. The mode and the
    // counter are handled here.
    PostingAbort(slot);
    SetMode(slot, kSlotReady, nullptr);
    PostCounter(-1);
    return true;
  }
  if (r == 0) return false;
  // What follows the terminating line is the next command.
  if (used < n) cs[slot].sTelnet.insert(0, data + used, n - used);
  Complete(slot);
  return true;
}

}  // namespace

int PostMess(PostState& st, std::FILE* f, const char* data, size_t n, size_t& used) {
  // Bytes are counted before parsing, so the logged size includes the terminator and anything
  // after it.
  st.bytes += long(n);
  // All bytes count as taken unless the terminating line is found.
  used = n;
  int result = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    // Because CR and NUL are dropped, a line ends at LF alone, and it is rewritten with CR LF
    // below.
    if (c == '\r' || c == '\0') continue;
    if (c != '\n') {
      st.line += c;
      // A line reaching kLineMax (1 MiB) is moved to out without an end. The rest of it goes on in
      // st.line and is counted as one line when its LF arrives.
      if (st.line.size() >= kLineMax) {
        st.out += st.line;  // flushed early, no line end added
        st.line.clear();
      }
      continue;
    }
    if (st.line == ".") {
      if (aDsp) print("End of posted message detected. <=.<= (Size:%ld)\r\n", st.bytes);
      st.line.clear();
      // used includes the LF of the "." line.
      used = i + 1;
      result = 1;
      break;
    }
    // Body lines are counted. The header ends at its first empty line, which is itself written
    // out.
    if (!st.in_header) {
      ++st.body_lines;
    } else if (st.line.empty()) {
      st.in_header = false;
    } else {
      if (dDsp) print("PostHeader:[%s]\r\n", st.line.c_str());
      if (HeaderNameIs(st.line, "Newsgroups")) {
        std::string_view v = HeaderLineValue(st.line);
        // Only the first group counts, and a later Newsgroups line overrides an earlier one.
        // "Newsgroups: a.b,c.d" gives "a.b".
        v = v.substr(0, v.find_first_of(" \t,"));
        st.newsgroup.assign(v);
      }
    }
    st.out += st.line;
    st.out += "\r\n";
    st.line.clear();
  }
  if (!st.out.empty()) {
    // Everything complete is written once per call. A null file counts as a write failure.
    bool ok = f && std::fwrite(st.out.data(), 1, st.out.size(), f) == st.out.size();
    st.out.clear();
    if (!ok) {
      eprint("! Writing to PostFile failed !\r\n");
      return -1;
    }
  }
  return result;
}

void NntpPost(int slot, const NntpLine&) {
  // The no-post bit refuses every caller, local ones included.
  if (cs[slot].sPermission & kPermNoPost) {
    eprint("(%d) Access(POST) rejected for (%s) [%s]\r\n", slot, CallerName(slot), IpToIps(cs[slot].sIP));
    Reply(slot, "440 Error: No posting allowed.\r\n");
    return;
  }
  // Outside callers need the post right whatever access_posting says; a
  // caller no permission string was applied to has not been given it.
  if (!IsLocalIp(slot) && !(Access(slot, kPermPost) && (cs[slot].sPermission & kPermPost))) {
    Reply(slot, "440 Error: No posting allowed.\r\n");
    return;
  }
  print("(%d) Post(%s) sends an article\r\n", slot, CallerName(slot));
  StartPosting(slot, {});
}

void NntpIhave(int slot, const NntpLine& l) {
  print("(%d) iHave(%s) sends an article\r\n", slot, CallerName(slot));
  if (!IsLocalIp(slot) && !(Access(slot, kPermIhave) && (cs[slot].sPermission & kPermIhave))) {
    Reply(slot, "502 Error: No ihave access.\r\n");
    return;
  }
  // The id starts at the first '<', and trailing blanks and tabs are cut: args "  <a@b>  " give
  // "<a@b>".
  std::string id(l.args);
  size_t lt = id.find('<');
  if (lt == std::string::npos) {
    Reply(slot, "435 article not wanted - do not send it. (Syntax-Error)\r\n");
    return;
  }
  id.erase(0, lt);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
  if (!MsgIdValid(id)) {
    Reply(slot, "435 article not wanted - do not send it. (Syntax-Error)\r\n");
    return;
  }
  ArticleRecord rec;
  int f = ArticleFind(id, rec);
  // st (all bits set when the lookup failed) is used only for the log line.
  uint32_t st = f < 0 ? 0xFFFFFFFFu : rec.status;
  if (aDsp) print("Ihave(%s) --> Tree: $%08lx\r\n", id.c_str(), (unsigned long)st);
  // A negative result means the index could not be searched, so the peer is told to retry.
  if (f < 0) {
    Reply(slot, "436 transfer not possible - try again later\r\n");
    return;
  }
  // A stored, cancelled, expired or base article is refused. Any other record, or none, lets the
  // transfer go on.
  if (st & (kStFile | kStCancelled | kStExpired | kStBase)) {
    print("     article already here (%s).\r\n", id.c_str());
    Reply(slot, "435 article not wanted - do not send it. (Already here)\r\n");
    return;
  }
  StartPosting(slot, id);
}

void ServerPacedRead(int slot) {
  // Reads happen only for a posting slot that still has its file.
  if (cs[slot].sMode != kSlotPosting || !cs[slot].sFile) return;
  // sFlag holds reads between paced reads until PostingPaceTimeout clears it.
  if (cs[slot].sFlag) {
    if (aDsp && sDsp) print("(%d) Ignore FD_Read (speed:%d)\r\n", slot, cs[slot].sSpeed);
    return;
  }
  // Bytes that arrived with the command line come first.
  if (!cs[slot].sTelnet.empty()) {
    // The pending bytes are moved out first so that Take can put a leftover command back into an
    // empty sTelnet.
    std::string pending = std::move(cs[slot].sTelnet);
    cs[slot].sTelnet.clear();
    if (Take(slot, pending.data(), pending.size())) {
      // Inside StartPosting the interpreter's loop goes on by itself, so it is resumed only from a
      // socket or timer read.
      if (!in_command) NntpResume(slot);
      return;
    }
  }
  bool full = IsFullSpeed(slot) || flag_down_fullspeed;
  // Full speed reads up to 32 times 8192 bytes per notification. Paced callers get one read of
  // speed_incoming clamped to 128..8192, so 500 gives 500 bytes, and 0 gives 128 bytes with no
  // timer hold.
  size_t size = full ? 8192 : size_t(std::clamp(speed_incoming, 128L, 8192L));
  char buf[8192];
  for (int reads = 0; reads < (full ? kFullSpeedReads : 1); ++reads) {
    int err = 0;
    int n = SlotRecv(slot, buf, size, &err);
    if (n < 0) {
      // A would-block error just means there is nothing more to read now.
      if (err == plat::kConnReset)
        print("(%d) Connected resetted (code:%d)\r\n", slot, err);
      else if (err != plat::kWouldBlock)
        eprint("(%d) WinSock-Error in RECV: %d (%d)!\r\n", slot, err, slot);
      return;
    }
    if (n == 0) return;  // the close notification follows
    if (ioDsp) print("-->(%d): Incoming post (%d bytes).\r\n", slot, n);
    cs[slot].sTrafin += n;
    if (Take(slot, buf, size_t(n))) {
      if (!in_command) NntpResume(slot);
      return;
    }
  }
  // After a paced read, sTimer and sFlag hold further reads until the pacing timer runs out.
  if (!full && speed_incoming != 0) {
    cs[slot].sTimer = 1;
    cs[slot].sFlag = 1;
    cs[slot].sTimerAct = int(to_incoming);
  }
}

void PostingAbort(int slot) {
  // Slot numbers outside 1..kMaxSlots are ignored.
  if (slot < 1 || slot > kMaxSlots) return;
  if (cs[slot].sFile) cclose(cs[slot].sFile);
  cs[slot].sFile = nullptr;
  // An abandoned posting leaves nothing behind in the temporary folder.
  const std::string& name = post_state[slot].file_name;
  if (!name.empty() && plat::FileExists(name)) plat::RemoveFile(name);
  Cleanup(slot);
}

namespace {

// The caller went quiet in the middle of a posting (news or mail).
void PostingInactive(int s) {
  // A news posting also gives back its PostCounter step. A mail posting returns to kSlotMail2
  // without touching the counter.
  if (cs[s].sMode == kSlotPosting && cs[s].sFile) {
    eprint("(%d) [#%d] Timeout! Closing the active PostFile (%s)!\r\n", s, cs[s].sId, cs[s].sBuffer.c_str());
    PostingAbort(s);
    cs[s].sMode = kSlotReady;
    cs[s].sTimer = 0;
    PostCounter(-1);
  } else if (cs[s].sMode == kSlotMail3) {
    eprint("(%d) [#%d] Timeout! Closing the active Mail-PostFile !\r\n", s, cs[s].sId);
    PostingAbort(s);
    cs[s].sMode = kSlotMail2;
    cs[s].sTimer = 0;
  }
}

}  // namespace

void PostingPaceTimeout(int s) {
  if (tDsp) print("\r\n----> Timer for ReceivingSocket (%d) timed out.\r\n", s);
  // The hold is cleared so that the read below is not ignored.
  cs[s].sFlag = 0;
  ServerPacedRead(s);
}

void PostSlotEnd(int slot, SlotEnd why) {
  // Inactivity is handled whatever the mode. Of the other reasons, only a peer close of a posting
  // slot is acted on.
  if (why == SlotEnd::Inactive) {
    PostingInactive(slot);
    return;
  }
  if (why != SlotEnd::PeerClosed || cs[slot].sMode != kSlotPosting) return;
  if (cs[slot].sFile) {
    wprint("(%d) Socket closed. Closing the active PostFile !\r\n", slot);
    PostingAbort(slot);
    cs[slot].sMode = kSlotReady;
  }
  // The counter is decremented even when the posting file was already gone.
  PostCounter(-1);
}

void PostCounter(int delta) {
  post_in_progress += delta;
  if (aDsp) print("post_in_progress: %d\r\n", post_in_progress);
  // A negative count is logged and clamped to zero.
  if (post_in_progress < 0) {
    eprint("post_in_progress got negative (%d)- internal bug.\r\n", post_in_progress);
    post_in_progress = 0;
  }
}

int PostFilesCleanup() {
  const std::string dir = plat::DirPath(plat::Dir::Temp);
  // The start time is taken before the scan, so files written during the scan are not removed.
  const std::time_t start = std::time(nullptr);
  int removed = 0;
  for (const std::string& name : plat::ScanDir(dir, "post*.txt", plat::ScanKind::Files)) {
    std::string path = plat::JoinPath(dir, name);
    struct stat st {};
    // Only files of an earlier run: anything written since this start is not ours to judge.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime > start) continue;
    if (plat::RemoveFile(path) == 0) ++removed;
  }
  if (removed) print("Removed %d unfinished posting file(s) of an earlier run.\r\n", removed);
  return removed;
}
