// The article senders: a whole reply at once for small articles, streaming
// for large ones to full-speed callers (state 12 while the socket is full),
// and the paced sender that gives every receiving connection its share of
// `send_bytes` per second (state 11).
//
// Slot fields during a transfer: sFile the article, sLength the bytes of the
// wanted range not read yet, sBuffer the bytes read and not sent (the status
// line first), sFirst 1 until the terminating line was added.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/clock.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/access.h"
#include "server/deliver.h"
#include "store/groups.h"

namespace {

// Read size of the streaming sender.
constexpr long kBlock = 64 * 1024;
// First read of an article larger than kBlock: enough for its header in
// practice, so that full-speed callers get the rest through sendfile.
constexpr long kHeadBlock = 16 * 1024;
// Articles up to this size go to paced callers in one piece.
constexpr long kSmallArticle = 4096;
// The last read of a range takes at least this much, so the end of the
// article is seen whole when the terminating line is added.
constexpr long kTail = 8;

const char* const kCodes[] = {"220", "221", "222"};

// Set while a transfer starts inside its command: the interpreter's own loop
// goes on with the next command, so the end of the transfer does not.
bool starting = false;

void EndFile(int slot) {
  if (cs[slot].sFile) {
    cclose(cs[slot].sFile);
    cs[slot].sFile = nullptr;
    --open_files;
  }
  cs[slot].sBuffer.clear();
  cs[slot].sBuffer.shrink_to_fit();
  cs[slot].sLength = 0;
}

void Finish(int slot) {
  SetMode(slot, kSlotReady, nullptr);
  cs[slot].sTimer = 0;
  EndFile(slot);
  if (aDsp) print("Sending article finished.\r\n");
  Status(slot, "Send:", "Article sent.");
  CalcClients();
  cs[slot].sTimerAct = int(timer_inact);
  if (!starting) NntpResume(slot);
}

void Abort(int slot, int err) {
  wprint("(%d) SendArticle aborted. Error code:(%ld)\r\n", slot, long(err));
  wprint("(%d) Sending of the article aborted.\r\n", slot);
  SetMode(slot, kSlotReady, nullptr);
  cs[slot].sTimer = 0;
  EndFile(slot);
  Status(slot, "Article:", "ERROR: Sending aborted");
  CalcClients();
}

// Reads up to `want` more bytes of the range into the pending bytes; at the
// end of the range the terminating line is added.
void Refill(int slot, long want) {
  if (!cs[slot].sFirst) return;
  long n = std::min(want, cs[slot].sLength);
  if (cs[slot].sLength - n < kTail) n = cs[slot].sLength;
  std::string& b = cs[slot].sBuffer;
  size_t at = b.size();
  b.resize(at + size_t(n));
  size_t got = n > 0 ? std::fread(b.data() + at, 1, size_t(n), cs[slot].sFile) : 0;
  b.resize(at + got);
  cs[slot].sLength -= long(got);
  if (long(got) < n) {
    eprint("(%d) - !Cannot read message (fread) !\r\n", slot);
    b += "\r\nError in servers file!\r\n.\r\n";
    cs[slot].sLength = 0;
    cs[slot].sFirst = 0;
    return;
  }
  if (cs[slot].sLength == 0) {
    FinishData(b);
    cs[slot].sFirst = 0;
  }
}

long PacedChunk() {
  long active = std::max(1, send_active_clients);
  long chunk = std::min(send_bytes / active, 8192L);
  if (chunk <= 0) chunk = send_bytes;
  if (chunk <= 0) chunk = 1024;
  return chunk;
}

// Sends until the article is done or the socket is full.
void FullSpeedRun(int slot) {
  std::string& b = cs[slot].sBuffer;
  for (;;) {
    if (b.empty()) {
      if (!cs[slot].sFirst) {
        Finish(slot);
        return;
      }
      if (cs[slot].sLength > kBlock + kTail) {
        // The middle of a large article goes from the file to the socket
        // without passing through this process; the tail is read so the
        // terminating line can be checked and added.
        FILE* f = cs[slot].sFile;
        int64_t pos = ftello(f);
        int err = 0;
        int n = SlotSendFile(slot, fileno(f), &pos, size_t(cs[slot].sLength - kTail), &err);
        fseeko(f, off_t(pos), SEEK_SET);
        if (n > 0) {
          cs[slot].sLength -= n;
          cs[slot].sTrafout += n;
          continue;
        }
        if (err == plat::kWouldBlock) {
          SetMode(slot, kSlotSendBlocked, nullptr);
          cs[slot].sTimerAct = 300;
          return;
        }
        // Not a socket sendfile can use, or the file ended: the copying path
        // below reports it.
      }
      Refill(slot, kBlock);
      continue;
    }
    int err = 0;
    int n = SlotSend(slot, b.data(), b.size(), &err);
    if (n > 0) {
      b.erase(0, size_t(n));
      cs[slot].sTrafout += n;
      continue;
    }
    if (err == plat::kWouldBlock) {
      SetMode(slot, kSlotSendBlocked, nullptr);  // the write notification goes on
      cs[slot].sTimerAct = 300;
      return;
    }
    eprint("SendFullSpeed(%d) - Error: %d (Article aborted)\r\n", slot, err);
    Abort(slot, err);
    return;
  }
}

// One chunk of a paced transfer.
void PacedRun(int slot) {
  long chunk = PacedChunk();
  std::string& b = cs[slot].sBuffer;
  if (long(b.size()) < chunk) Refill(slot, chunk - long(b.size()));
  size_t len = std::min(b.size(), size_t(chunk));
  int err = 0;
  int n = len ? SlotSend(slot, b.data(), len, &err) : 0;
  if (n < 0 && err == plat::kWouldBlock) {
    cs[slot].sFlag = int(len);
    SetMode(slot, kSlotSendBlocked, nullptr);
    cs[slot].sTimer = 2;
    cs[slot].sTimerAct = 300;
    if (aDsp) print("(%d) sendrest:%d(%d) /%ld\r\n", slot, int(len), 0, cs[slot].sLength);
    return;
  }
  if (n < 0) {
    Abort(slot, err);
    return;
  }
  b.erase(0, size_t(n));
  cs[slot].sTrafout += n;
  if (aDsp && dDsp) print("(%d) send:%d(%d) /%ld\r\n", slot, n, int(len), cs[slot].sLength);
  if (b.empty() && !cs[slot].sFirst) {
    Finish(slot);
    return;
  }
  SetMode(slot, kSlotSendPaced, nullptr);
  cs[slot].sTimer = 1;
  cs[slot].sTimerAct = 300;
}

}  // namespace

ArticleParts SplitArticle(std::string_view t) {
  ArticleParts p;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = t.substr(pos, nl - pos);
    if (line.empty() || line == "\r") {
      p.header_end = pos;
      p.body_start = nl + 1;
      p.found = true;
      return p;
    }
    pos = nl + 1;
  }
  p.header_end = p.body_start = t.size();
  return p;
}

void FinishData(std::string& data) {
  // Articles are stored without their terminating line; one that kept it
  // would end the reply early.
  if (data.ends_with("\n.\r\n"))
    data.resize(data.size() - 3);
  else if (data.ends_with("\n.\n"))
    data.resize(data.size() - 2);
  if (!data.empty() && data.back() != '\n') data += "\r\n";
  data += ".\r\n";
}

void PrintArticleSubject(int slot, std::string_view article, std::string_view group, long number, long bytes) {
  int g = GetGroupNumber(group);
  grp[g].grp_outbytes += double(bytes);
  grp[g].grp_outanz += 1;
  grp[g].grp_dirty = 1;
  const bool logged = root_deliver && !IsFullSpeed(slot) && !IsLocalIp(slot) && !(cs[slot].sPermission & kPermNoLog);
  if (!hDsp && !aDsp && !logged) return;
  enum { kSubject, kFrom, kDate, kNewsgroups, kLines, kMsgId };
  static constexpr std::array<std::string_view, 6> kNames = {"Subject",    "From",  "Date",
                                                             "Newsgroups", "Lines", "Message-ID"};
  std::array<std::string, 6> h;
  {
    auto fields = ScanHeaders(article, kNames);
    for (size_t i = 0; i < h.size(); ++i) h[i] = std::move(fields[i].value);
  }
  if (hDsp)
    print("<-(%d) Subject: %s\r\n<-(%d) From: %s\r\n<-(%d) Date: %s\r\n<-(%d) Newsgroups: %s\r\n<-(%d) Lines: %s\r\n",
          slot, h[kSubject].c_str(), slot, h[kFrom].c_str(), slot, h[kDate].c_str(), slot, h[kNewsgroups].c_str(), slot,
          h[kLines].c_str());
  if (aDsp) print("Send(%d): %s [%ld]\r\n", slot, h[kSubject].c_str(), bytes);
  if (!logged) return;
  std::string date = CreateNetDate();
  std::string& msgid = h[kMsgId];
  if (msgid.empty()) msgid = "<" + date + "@local>";
  std::string who = cs[slot].asHostName.empty() ? IpToIps(cs[slot].sIP) : cs[slot].asHostName;
  std::string line = "+0000000000\t" + std::to_string(number) + "\t" + h[kSubject] + "\t" + who + "\t" + date + "\t" +
                     msgid + "\t" + msgid + "\t" + std::to_string(number) + "\t" + h[kLines] + "\t\t\t\t" + char(30) +
                     std::to_string(GetSecTime()) + "\r\n";
  std::string path = plat::PathIn(plat::Dir::Data, "deliver.txt");
  if (!plat::AppendFile(path, line))
    eprint("AddWatch(): Cannot append to watch-file (%s) [code:%d]\r\n", path.c_str(), errno);
}

void SendArticleStream(int slot, FILE* f, long length, int type, long number, std::string_view msgid,
                       std::string_view group) {
  // The header is read whole, wherever its end lies.
  std::string data;
  long left = length;
  ArticleParts parts;
  for (;;) {
    long n = std::min(left, data.empty() && left > kBlock ? kHeadBlock : kBlock);
    if (left - n < kTail) n = left;
    size_t at = data.size();
    data.resize(at + size_t(n));
    size_t got = n > 0 ? std::fread(data.data() + at, 1, size_t(n), f) : 0;
    data.resize(at + got);
    left -= long(got);
    if (long(got) < n) {
      eprint("! Error in reading file: %s !\r\n", std::string(msgid).c_str());
      cclose(f);
      cOut(slot, cs[slot].sId,
           std::string(kCodes[type]) + " 0 " + std::string(msgid) +
               " head and body follows\r\n\r\n439 Error in servers file!\r\n.\r\n");
      return;
    }
    parts = SplitArticle(data);
    if (parts.found || left == 0) break;
  }
  ++cs[slot].ssMessages;
  cs[slot].ssBytes += length;
  PrintArticleSubject(slot, data, group, number, length);

  std::string id = msgid.empty() ? "<none@none>" : std::string(msgid);
  std::string out = std::string(kCodes[type]) + " " + std::to_string(number) + " " + id +
                    (type == 1   ? " head follows\r\n"
                     : type == 2 ? " body follows\r\n"
                                 : " head and body follows\r\n");
  long range_left = left;  // bytes of the wanted range still in the file
  if (type == 1) {
    out.append(data, 0, parts.header_end);
    range_left = 0;
  } else if (type == 2) {
    out.append(data, parts.body_start);
  } else {
    out += data;
  }
  data.clear();
  data.shrink_to_fit();
  long range = long(out.size()) + range_left;
  if (range_left == 0 && (IsFullSpeed(slot) || range <= kSmallArticle)) {
    cclose(f);
    FinishData(out);
    cOut(slot, cs[slot].sId, out);
    if (aDsp) print(" Article sent.\r\n");
    return;
  }
  // A transfer of its own: the status line leaves with the first bytes.
  cs[slot].sFile = f;
  ++open_files;
  cs[slot].sBuffer = std::move(out);
  cs[slot].sLength = range_left;
  cs[slot].sFirst = 1;
  cs[slot].sFlag = 0;
  cs[slot].sTimer = 0;
  if (range_left == 0) {
    FinishData(cs[slot].sBuffer);
    cs[slot].sFirst = 0;
  }
  if (IsFullSpeed(slot)) {
    if (aDsp) print("FullSpeedBlockingSend started !\r\n");
    SetMode(slot, kSlotSendBlocked, nullptr);
    CalcClients();
    starting = true;
    FullSpeedRun(slot);
    starting = false;
    return;
  }
  if (aDsp) print("SendNonBlocking started !\r\n");
  SetMode(slot, kSlotSendPaced, nullptr);
  CalcClients();
  print("Active downloading Clients now: %d\r\n", send_active_clients);
  starting = true;
  PacedRun(slot);
  starting = false;
}

void ArticleTransferStep(int slot) {
  if (sDsp) print("FD_WRITE(%d) - Mode-%d (SendArticle)\r\n", slot, cs[slot].sMode);
  if (!cs[slot].sFile && cs[slot].sBuffer.empty()) {
    Finish(slot);
    return;
  }
  if (IsFullSpeed(slot)) {
    SetMode(slot, kSlotSendBlocked, nullptr);
    FullSpeedRun(slot);
    return;
  }
  // A write notification while a paced transfer waits for its timer.
  if (cs[slot].sMode == kSlotSendPaced && cs[slot].sTimer > 0) return;
  PacedRun(slot);
}
