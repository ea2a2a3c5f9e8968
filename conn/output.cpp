// Output to connections and closing them.
#include "conn/output.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "conn/slots.h"
#include "conn/tls.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"

namespace {

// Hooks added by AddSlotEndHook, run by SlotEnds in the order they were added; nothing removes an
// entry.
std::vector<SlotEndHook> end_hooks;

// Each close path below calls this before it closes the socket, so a hook still finds the slot's
// socket and state in its row.
void SlotEnds(int slot, SlotEnd why) {
  for (SlotEndHook fn : end_hooks) fn(slot, why);
}

// Releases the article or overview file and buffer of a transfer.
void EndTransfer(int slot) {
  // sFile is the article or overview file being sent; it is closed and cleared so FreeSocket does
  // not close it a second time.
  if (cs[slot].sFile) {
    cclose(cs[slot].sFile);
    cs[slot].sFile = nullptr;
    // open_files goes down only for the two article-sending states (11, 12), so a file open in an
    // overview state (30, 31) leaves the counter alone.
    if (cs[slot].sMode == kSlotSendPaced || cs[slot].sMode == kSlotSendBlocked) --open_files;
  }
  cs[slot].sBuffer.clear();
}

// sId is set to -1 before FreeSocket runs, so the freed row no longer names the closed socket.
void CloseAndFree(int slot) {
  int sock = cs[slot].sId;
  cs[slot].sId = -1;
  plat::CloseSocket(sock);
  FreeSocket(slot);
}

}  // namespace

void AddSlotEndHook(SlotEndHook fn) { end_hooks.push_back(fn); }

// tries counts only would-block waits, never sends that moved bytes, so a slow socket that keeps
// taking data is not cut off; after 1000 waits with nothing sent in between the send gives up.
int SocketSendData(int sock, const char* data, long length, int* err, long* sent) {
  long done = 0;
  int e = 0;
  int ok = 1;
  for (int tries = 0; done < length;) {
    int n = plat::Send(sock, data + done, size_t(length - done), &e);
    if (n > 0) {
      done += n;
      continue;
    }
    // Any error other than would-block ends the send at once, with the bytes already sent left in
    // `done`.
    if (e != plat::kWouldBlock) {
      ok = 0;
      break;
    }
    if (++tries > 1000) {
      print("!! SendData stopped after 10 seconds (socket=%d)!!\r\n", sock);
      ok = 0;
      break;
    }
    plat::WaitWritable(sock, 10);
  }
  // Both outputs are written on success and on failure, so a caller can see how far a failed send
  // got.
  if (err) *err = e;
  if (sent) *sent = done;
  return ok;
}

// A text goes out directly only when nothing is queued for the slot; otherwise, or when the socket
// stops taking bytes, it ends up in sOutQ for SlotFlush.
int cOut(int slot, int sock, std::string_view text) {
  if (ioDsp) print("<--(%ld): [%s]\r\n", long(slot), std::string(text).c_str());
  // The traffic count takes the whole text, including any part that is only queued.
  if (slot >= 1 && slot <= kMaxSlots) cs[slot].sTrafout += long(text.size());
  // Once anything is queued, new text goes behind it instead of to the socket, so the peer gets
  // the replies in the order they were made.
  if (slot >= 1 && slot <= kMaxSlots && !cs[slot].sOutQ.empty()) {
    cs[slot].sOutQ.append(text);
    return 0;
  }
  size_t done = 0;
  int err = 0;
  // Only the slot's own socket goes through SlotSend, and so through its TLS session; any other
  // socket number gets a raw send.
  const bool own = slot >= 1 && slot <= kMaxSlots && cs[slot].sId == sock;
  while (done < text.size()) {
    int n = own ? SlotSend(slot, text.data() + done, text.size() - done, &err)
                : plat::Send(sock, text.data() + done, text.size() - done, &err);
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done == text.size()) return 0;
  // Example: a 1000-byte reply of which the socket takes 600 leaves the last 400 bytes in sOutQ
  // and returns 0. A socket outside 1..kMaxSlots has no queue and reaches the error path.
  if (err == plat::kWouldBlock && slot >= 1 && slot <= kMaxSlots) {
    cs[slot].sOutQ.assign(text.substr(done));  // the write notification sends it
    return 0;
  }
  wprint("(%d) cOut: Could not send data: Error: %d\r\n", slot, err);
  wprint("(%d) Code: (%d) %s\r\n", slot, err, std::strerror(errno));
  if (slot >= 1 && slot <= kMaxSlots && !cs[slot].asHostName.empty())
    wprint("(%d) Host: [%s]\r\n", slot, cs[slot].asHostName.c_str());
  if (text.size() < 250) wprint("(%d) Text: (%s)\r\n", slot, std::string(text).c_str());
  // An error code of 0 still becomes -1, so a failed send is never reported as 0.
  return err ? err : -1;
}

// Bytes the TLS session has already encrypted go first, because they come before anything still in
// the plaintext queue.
bool SlotFlush(int slot) {
  if (int err = 0; !TlsFlush(slot, &err)) {
    if (err == plat::kWouldBlock) return false;
    wprint("(%d) cOut: Could not send data: Error: %d\r\n", slot, err);
    // After a hard error the queue is dropped and true returned, so nothing keeps waiting for a
    // queue that can never empty.
    cs[slot].sOutQ.clear();  // the close notification ends the connection
    return true;
  }
  std::string& q = cs[slot].sOutQ;
  while (!q.empty()) {
    int err = 0;
    int n = SlotSend(slot, q.data(), q.size(), &err);
    if (n <= 0) {
      if (err != plat::kWouldBlock) {
        wprint("(%d) cOut: Could not send data: Error: %d\r\n", slot, err);
        q.clear();  // the close notification ends the connection
        return true;
      }
      return false;
    }
    // Only the prefix the socket took is removed; the rest is tried again at the next write
    // notification.
    q.erase(0, size_t(n));
  }
  return true;
}

// A bare socket without a slot queue: the whole text is sent, blocking up to SocketSendData's wait
// limit.
int sOut(int sock, std::string_view text) {
  if (ioDsp) print("OutS(%ld): [%s]\r\n", long(sock), std::string(text).c_str());
  if (SocketSendData(sock, text.data(), long(text.size()))) return 0;
  int err = plat::WsaError(errno);
  print("sOut(%d): Could not send data: Error: %d\r\n", sock, err);
  if (text.size() < 250) print("==> Text: (%s)\r\n", std::string(text).c_str());
  return err ? err : -1;
}

// Like sOut, but the log names only the size, for large items.
int sOutNoprint(int sock, std::string_view text) {
  if (ioDsp) print("OutS(%ld): <large item %d bytes>\r\n", long(sock), int(text.size()));
  if (SocketSendData(sock, text.data(), long(text.size()))) return 0;
  int err = plat::WsaError(errno);
  print("  Could not Send Data(sOutNoprint): Error: %d\r\n", err);
  print("! Error in sOutNoprint !\r\n");
  return err ? err : -1;
}

// No label is passed, so the slot's status line stays as it was. When sTimer runs out, the tick
// calls the pacing handler for `state`.
void CloseAfter(int slot, int state, int seconds) {
  SetMode(slot, state, nullptr);
  cs[slot].sTimer = seconds;
}

// In state 20 the tick's pacing timeout goes straight to QuitTimeoutClose, two seconds after the
// last reply.
void SoftClose(int slot) {
  if (iDsp) print("SoftClose (%d)\r\n", slot);
  CloseAfter(slot, kSlotClosing, 2);
}

// Hooks run first with PeerClosed; then any transfer file of a sending state is released before
// the socket closes.
void SlotClosed(int slot) {
  SlotEnds(slot, SlotEnd::PeerClosed);
  switch (cs[slot].sMode) {
    case kSlotXover:
      wprint("(%d) Socket closed. Closing the active XoverSending !\r\n", slot);
      EndTransfer(slot);
      break;
    case kSlotXoverIndex:
      wprint("(%d) Socket closed. Closing the active Fast-Xover !\r\n", slot);
      EndTransfer(slot);
      break;
    case kSlotSendPaced:
    case kSlotSendBlocked:
      eprint("(%d) Closing the active article sending !\r\n", slot);
      EndTransfer(slot);
      break;
    default:
      break;
  }
  // Zeroing sTimer keeps the tick from starting a pacing timeout for this slot.
  cs[slot].sTimer = 0;
  Status(slot, "Close:", "Socked closed.");
  int sock = cs[slot].sId;
  if (plat::CloseSocket(sock) != 0) {
    eprint("(%d) - closesocket(%d) reported: %d!\r\n", slot, sock, plat::WsaError(errno));
    return;
  }
  if (sDsp) print("Client Socket (%ld) closed.\r\n", long(sock));
  cs[slot].sId = -1;
  FreeSocket(slot);
}

// Unlike SlotClosed, the row is freed whatever closesocket reports, and a file still open in sFile
// is left for FreeSocket to close.
void ErrorClose(int slot) {
  eprint("! The socket(%d/%d) is closed due to an error!\r\n", slot, cs[slot].sId);
  SlotEnds(slot, SlotEnd::Error);
  int sock = cs[slot].sId;
  if (plat::CloseSocket(sock) != 0)
    eprint("(%d) error_close: ! WinSock-Error in closesocket: %d!\r\n", slot, plat::WsaError(errno));
  print("Client Socket (%d,%ld) closed.\r\n", slot, long(sock));
  cs[slot].sId = -1;
  FreeSocket(slot);
}

// Guarding on sUse means killing a free or freed slot only logs a line.
void KillSock(int slot) {
  if (slot < 1 || slot > kMaxSlots || cs[slot].sUse < 1) {
    print("KillSock(%d): This was an inactive socket. Ignored.\r\n", slot);
    return;
  }
  eprint("Killing socket#%d [%d]\r\n", slot, cs[slot].sId);
  // A slot in a posting or mail state ends as a peer close would, so its hooks are told PeerClosed
  // and any transfer file is released.
  if (cs[slot].sMode == kSlotPosting || cs[slot].sMode == kSlotMail3) {
    SlotClosed(slot);
    return;
  }
  SlotEnds(slot, SlotEnd::Killed);
  // Zero linger, then shutdown, before closing, so unsent data is not kept waiting on the socket.
  plat::SetLingerZero(cs[slot].sId);
  plat::Shutdown(cs[slot].sId, true);
  CloseAndFree(slot);
}

// The article file is closed before the hooks run; the socket number is saved before sId is
// cleared so the last log line can show it.
void InactiveClose(int s) {
  if (aDsp) print("Inactivity on socket(%d) [Mode: %d]--> Close socket\r\n", cs[s].sId, cs[s].sMode);
  if (cs[s].sMode == kSlotSendPaced || cs[s].sMode == kSlotSendBlocked) {
    eprint("(%d) [#%d] Timeout - Closing the active article sending !\r\n", s, cs[s].sId);
    EndTransfer(s);
  }
  SlotEnds(s, SlotEnd::Inactive);
  if (plat::CloseSocket(cs[s].sId) != 0) eprint("(%d) [#%d] WinSock-Error in closesocket: %d!\r\n", s, cs[s].sId, errno);
  Status(s, "Inactivity: ", "Socked closed.");
  int sock = cs[s].sId;
  cs[s].sId = -1;
  FreeSocket(s);
  if (sDsp) print("(%d) [#%d] Client Socket closed.\r\n", s, sock);
}

void QuitTimeoutClose(int s) {
  if (sDsp) print("Quit-Timeout: Closing Socket (%d)(%d)\r\n", s, cs[s].sId);
  // The hooks run before linger, shutdown and close touch the socket, so they still see sId.
  SlotEnds(s, SlotEnd::QuitTimeout);
  plat::SetLingerZero(cs[s].sId);
  if (aDsp) print("Shutdown connection...");
  if (int e = plat::Shutdown(cs[s].sId, true); e != 0)
    eprint("Error in shutdown socket # %d - %d: (code:%d)\r\n", s, cs[s].sId, e);
  else if (aDsp)
    print("done\r\n");
  if (plat::CloseSocket(cs[s].sId) != 0) eprint("! WinSock-Error in closesocket: %d (code:%d)!\r\n", cs[s].sId, errno);
  Status(s, "Quit-Timeout:", "Socked closed normally.");
  int sock = cs[s].sId;
  cs[s].sId = -1;
  FreeSocket(s);
  if (sDsp) print("Client Socket (%d)(%ld) closed.\r\n", s, long(sock));
}
