// Listeners, admission of NNTP callers and the routing of their socket
// notifications.
#include "server/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "conn/output.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "server/access.h"
#include "server/deliver.h"
#include "server/nntp.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

// Listener states: StartServer sets a flag to -1 once its socket listens, StopServer sets it back
// to 0, and StartServer skips any listener whose flag is not 0.
int fsServ = 0, fsWWW = 0, fsSmtp = 0, fsServTls = 0;
// Listening sockets of the four listeners; -1 while the listener is closed.
int server_socket = -1, www_socket = -1, smtp_socket = -1, server_tls_socket = -1;

namespace {

// A larger queue than the classic 2: newsreaders open several connections
// at once, and dropped handshakes would cost them seconds each.
constexpr int kBacklog = 64;
// Admit refuses a caller through RefuseTemporary once open_files reaches this count, before it
// looks for a slot.
constexpr int kOpenFilesMax = 26;
constexpr long kRefusedLinger = 5;  // seconds a refused socket may wait for the caller to hang up
// Listeners() takes indexes 0 to 3: 0 nntp, 1 http, 3 nntps, and index 2 falls through to the
// default case, smtp.
constexpr int kListeners = 4;
constexpr int kListenNntps = 3;

// The listener of the caller being admitted: a refusal on the NNTPS port is
// a plain close, since the caller waits for a handshake and not for text.
int admit_listener = -1;
// Set by Admit for each caller; Refuse reads it to close a TLS caller's socket without sending a
// reply.
bool admit_tls = false;

// One listener's settings. flag and sock are references to the globals above, so writing through a
// Listener returned by value still updates fsServ, server_socket and the others.
struct Listener {
  const char* kind;
  long port;
  const char* bind;
  // Notification code of the listening socket; ServerMessage uses kMsgNntpListen and kMsgTlsListen
  // to tell plain and NNTPS accepts apart.
  uint32_t msg;
  int& flag;
  int& sock;
  // printf formats used by StartServer and StopServer: bind_log takes address text, resolved
  // address and number; bind_fail takes error, port and address.
  const char* bind_log;
  const char* bind_fail;
  const char* running;
  const char* stopped;
};

// Builds the settings of listener i on each call; nntp and nntps both bind to bind_nntp.
Listener Listeners(int i) {
  switch (i) {
    case 0:
      return {"nntp",
              MyNNTP,
              bind_nntp,
              kMsgNntpListen,
              fsServ,
              server_socket,
              "Bind nntp to ip-address (%s) -> (%s) [$%08lx]\r\n",
              "WinSockError: %d:  BIND server socket failed (port=%d)(IP=%s)!\r\n",
              "NNTP-Server is running on port: %d\r\n",
              "NNTP-Server stopped.\r\n"};
    case 1:
      return {"http",
              MyHTTP,
              bind_http,
              kMsgWebListen,
              fsWWW,
              www_socket,
              "Bind http to ip-address (%s) -> (%s) [$%08lx]\r\n",
              "WinSockError: %d:  BIND server(WWW) socket failed (port=%d)(IP=%s)!\r\n",
              "WWW-Server is running on port: %d\r\n",
              "WWW-Server stopped.\r\n"};
    case kListenNntps:
      return {"nntps",
              portNntps,
              bind_nntp,
              kMsgTlsListen,
              fsServTls,
              server_tls_socket,
              "Bind nntps to ip-address (%s) -> (%s) [$%08lx]\r\n",
              "Socket error %d: BIND server(NNTPS) socket failed (port=%d)(IP=%s)!\r\n",
              "NNTPS-Server is running on port: %d\r\n",
              "NNTPS-Server stopped.\r\n"};
    default:
      return {"smtp",
              portSmtp,
              bind_smtp,
              kMsgSmtpListen,
              fsSmtp,
              smtp_socket,
              "Bind smtp to ip-address (%s) -> (%s) [$%08lx]\r\n",
              "WinSockError: %d:  BIND server(Smtp) socket failed (port=%d)(IP=%s)!\r\n",
              "SMTP-Server is running on port=%d\r\n",
              "SMTP-Server stopped.\r\n"};
  }
}

// Refused callers: the one reply line is queued without waiting, the sending
// side shut, and the socket closed when the caller hangs up or, at the
// latest, kRefusedLinger seconds later (a one-second timer sweeps them while
// any is waiting).
struct Refused {
  int sock;
  // Second of the refusal, from GetSecTime, compared against kRefusedLinger by SweepRefused.
  long since;
};
// While this holds any entry, the one-second kTimerRefused timer runs.
std::vector<Refused> refused;

// Erasing shifts later entries down, so callers either walk backwards or stop right after the
// call.
void CloseRefused(size_t i) {
  plat::CloseSocket(refused[i].sock);
  refused.erase(refused.begin() + long(i));
}

// Runs from the timer and at the start of every ServerMessage. Example: an entry with since 100 is
// closed once now reaches 105 (105 - 100 >= 5).
void SweepRefused() {
  long now = GetSecTime();
  for (size_t i = refused.size(); i-- > 0;)
    if (now - refused[i].since >= kRefusedLinger) CloseRefused(i);
  // Stopping the timer when the list empties lets Refuse start it again for the next refused
  // caller.
  if (refused.empty()) plat::KillTimer(kTimerRefused);
}

void RefusedTimer(uintptr_t) { SweepRefused(); }

// select_fail only names the refusal in the log line when Watch fails.
void Refuse(int sock, const char* reply, const char* select_fail) {
  // An NNTPS caller expects a handshake first, so plain reply text would be useless; the socket is
  // closed at once.
  if (admit_tls) {
    plat::CloseSocket(sock);
    return;
  }
  // Read and close notifications arrive as kMsgNntp; ServerMessage hands them to RefusedEvent
  // before any slot lookup, which is how the caller's hang-up closes the socket.
  if (int e = plat::Watch(sock, kMsgNntp, plat::kRead | plat::kClose); e != 0) {
    print("  Windows Socket error %d:  WSAAsyncSelect did not work for %s\r\n", e, select_fail);
    plat::CloseSocket(sock);
    return;
  }
  std::string_view text(reply);
  int err = 0;
  // A short or failed send is only logged; the socket still waits in the list until the caller
  // hangs up or the linger time passes.
  if (plat::Send(sock, text.data(), text.size(), &err) != int(text.size()))
    eprint("  Error while sending notice to temporary socket.\r\n");
  // Shutting the sending side lets the caller see the end of the stream right after the reply.
  plat::Shutdown(sock, false);
  // Only the first refused socket starts the timer; later ones join the running sweep.
  if (refused.empty()) {
    SetTimerHandler(kTimerRefused, RefusedTimer);
    plat::SetTimer(kTimerRefused, 1000);
  }
  refused.push_back({sock, GetSecTime()});
}

// Returns true when the socket was a refused one.
bool RefusedEvent(int sock, uint32_t ev) {
  for (size_t i = 0; i < refused.size(); ++i) {
    if (refused[i].sock != sock) continue;
    char sink[512];
    // Bytes the caller still sends are read into sink and dropped; a read of 0 or less, or a close
    // event, ends the wait.
    int n = ev & plat::kRead ? plat::Recv(sock, sink, sizeof sink) : 0;
    if (n <= 0 || (ev & plat::kClose)) CloseRefused(i);
    // True even when the socket stays open, so SlotEvent never sees a refused socket.
    return true;
  }
  return false;
}

// Accepts a caller only to refuse it (no slot is taken).
void RefuseTemporary(const char* reply) {
  int err = 0;
  // admit_listener must already be set by Admit, the only caller.
  int sock = plat::Accept(admit_listener, nullptr, nullptr, &err);
  if (sock < 0) {
    eprint("Could not accept the temporary socket, Error: %d\r\n", err);
    return;
  }
  // The log label is the reply's first three characters in parentheses, e.g. "(400)".
  Refuse(sock, reply, std::string("(").append(reply, 3).append(")").c_str());
}

// fmt must hold one %s for MyName; the result is cut at 399 characters.
std::string NameReply(const char* fmt) {
  char b[400];
  std::snprintf(b, sizeof b, fmt, MyName);
  return b;
}

// The listener's rules for a caller at `ip`: an empty result admits it
// (acc_permission, *auth and *local set); otherwise the reply that refuses it.
std::string AdmissionRefusal(uint32_t ip, const std::string& caller_ips, int* auth, bool* local) {
  const char* const c = caller_ips.c_str();
  // Checks run in a fixed order: server closed, sharing off, local-only, sharing overflow, then
  // the selective IP rules; the first that fails gives the reply.
  if (server_closed) {
    if (iDsp) print("ServerClosed: External user (%s) attempt to connect NNTP - rejected!\r\n", c);
    return NameReply("400 Orvalt <%s> Server actually closed.\r\n");
  }
  if (secu_sharing_active == 0) {
    wprint("NoSharing: External user (%s) attempt to connect NNTP - rejected!\r\n", c);
    return NameReply("502 Orvalt <%s> No sharing.\r\n");
  }
  if (access_localonly && caller_ips != "127.0.0.1" && caller_ips != "::1") {
    eprint("LocalOnly: External user (%s) attempt to connect NNTP - rejected!\r\n", c);
    return NameReply("502 Orvalt <%s> No remote access.\r\n");
  }
  // share_max is raised to at least 1 and share_anz recounted from slots with sShare 1; local
  // callers (sShare 2) are never counted.
  if (share_max < 1) share_max = 1;
  share_anz = 0;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse > 0 && cs[s].sShare == 1) ++share_anz;
  // An IPv6 caller has no IPv4 form (ip 0) unless it is ::1 or IPv4-mapped.
  *local = ip ? CheckLocalIp(ip) : Ipv6InLan(caller_ips);
  // Local callers skip the limit. Example: share_max 3 with three remote slots in use gives
  // share_anz 3, so a fourth remote caller is refused.
  if (!*local && share_anz >= share_max) {
    if (iDsp) print("External user (%s) connects. Overflow sharing connections - rejected!\r\n", c);
    char b[400];
    std::snprintf(b, sizeof b, "400 Orvalt <%s> Too may connections (%d).\r\n", MyName, int(share_max));
    return b;
  }
  // Globals reset for this caller; Admit and AdmitSharedConnection copy acc_permission into the
  // slot right after this returns.
  acc_nolog = 0;
  acc_permission = 0;
  if (access_selective) {
    // AccessCheckIp result 0 refuses, 1 grants permission, any other value admits the caller but
    // sets *auth to 1; *auth is otherwise left as the caller passed it.
    switch (AccessCheckIp(c)) {
      case 0:
        print("Access rejected by IP (%s).\r\n", c);
        return NameReply("502 Orvalt <%s> You have no permission to talk.\r\n");
      case 1:
        if (aDsp) print("Access granted.\r\n");
        acc_permission |= kPermGranted;
        break;
      default:
        if (aDsp) print("Authentication required.\r\n");
        *auth = 1;
        break;
    }
  }
  return {};
}

// The host-table entry that stands for the caller.
void EnterReader(int slot, const std::string& ips) {
  // An existing host entry with the same address text is reused; free and root entries are
  // skipped.
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].mode != kHostRoot && host[n].ips == ips) {
      cs[slot].as_servernumber = n;
      return;
    }
  // With suck_back_reader set, the caller is entered under its own address and portNntp so it can
  // be called back; otherwise as "unknown" with port 0.
  int rc = suck_back_reader ? HostAdd(ips.c_str(), ips.c_str(), int(portNntp), "ReaderBack", kHostReader)
                            : HostAdd("unknown", ips.c_str(), 0, "Reader", kHostReader);
  // When HostAdd fails, this function leaves as_servernumber unchanged and starts no
  // identification.
  if (rc != 0) return;
  int n = LastHostAdded();
  if (suck_back_reader) {
    host[n].comment = "connect-back";
    // The entry's timer takes the suck_back_reader value and host_timers_running counts it.
    host[n].timer = suck_back_reader;
    ++host_timers_running;
  } else {
    host[n].comment = "connect";
  }
  cs[slot].as_servernumber = n;
  AsyncIdentify(n, cs[slot].sIP);
}

// Runs on each accept notification of the nntp or nntps listener.
void Admit(bool tls) {
  admit_tls = tls;
  admit_listener = tls ? server_tls_socket : server_socket;
  if (sDsp) print("Server: FD_ACCEPT: Incoming connection.\r\n");
  if (open_files >= kOpenFilesMax) {
    print(
        "Maximum number of used files (%d). Incoming connection rejected.\r\n Notifying request to try on a few "
        "seconds.\r\n",
        open_files);
    RefuseTemporary("400 Orvalt-NNTP-Server: Too busy. Try later.\r\n");
    return;
  }
  // Slots are numbered from 1; the first one with sUse below 1 is taken. Example: sMax 4 with
  // slots 1 to 4 busy ends at slot 5, which is over sMax, so the caller is refused.
  int slot = 1;
  while (slot <= sMax && slot <= kMaxSlots && cs[slot].sUse >= 1) ++slot;
  if (slot > sMax || slot > kMaxSlots) {
    eprint("Maximum number of incoming connections (%d) reached.\r\n  Notifying request to try on a few seconds.\r\n",
           sMax);
    RefuseTemporary("400 Orvalt-NNTP-Server: Overload. Try later.\r\n");
    return;
  }
  // The slot is reset before the accept; when anything below refuses the caller, sUse stays unset
  // and the slot remains free.
  ResetSocket(slot);
  uint32_t ip = 0;
  int err = 0;
  std::string caller_ips;
  int sock = plat::Accept(admit_listener, &ip, nullptr, &err, &caller_ips);
  if (sock < 0) {
    eprint("Could not accept the incoming connection, Error: %d\r\n", err);
    return;
  }
  if (aDsp) print("Call from: %s\r\n", caller_ips.c_str());
  cs[slot].asHostName = caller_ips;
  const char* const c = caller_ips.c_str();
  const char* const kSelectFail = "(refusal)";

  bool local = false;
  int auth = 0;
  if (std::string refusal = AdmissionRefusal(ip, caller_ips, &auth, &local); !refusal.empty()) {
    Refuse(sock, refusal.c_str(), kSelectFail);
    return;
  }
  // Write events are watched too: the first one finds sMode kSlotAccepted in SlotEvent and sends
  // the greeting.
  if (int e = plat::Watch(sock, kMsgNntp, plat::kRead | plat::kWrite | plat::kClose); e != 0) {
    print("  Windows Socket error %d:  WSAAsyncSelect code did not work while accepting connection\n", e);
    plat::CloseSocket(sock);
    return;
  }
  // The new slot is not yet in use, so count holds only other connections from the same address
  // (IPv4 by sIP, IPv6 by sIP6). Callers on this machine are never refused here; a remote caller
  // is refused when count exceeds no_multi, e.g. no_multi 1 with two open connections.
  if (no_multi != 0) {
    int count = 0;
    for (int s = 1; s <= kMaxSlots; ++s)
      if (cs[s].sUse > 0 && (ip ? cs[s].sIP == ip : cs[s].sIP6 == caller_ips)) ++count;
    if (count > 0) {
      if (IsThisMachine(ip) || caller_ips == local_ips) {
        cs[slot].asHostName = "local program";
      } else {
        cs[slot].asHostName = "remote client";
        if (count > no_multi) {
          eprint("Attempt multiple connection [%s] (#%d)\r\n", c, count);
          Refuse(sock, "502 Orvalt-NNTP-Server: Multiple connections not allowed.\r\n", "'502 multiple..'");
          return;
        }
      }
    }
  }
  if (sDsp) print("  *** Waiting for input from the client (#%ld) now.\r\n", long(sock));
  Status(slot, "Accept:", ("Incoming Connection (" + caller_ips + ")").c_str());
  if (std::string mask; CheckLockedOut(c, mask)) {
    eprint("Access denied to IP: %s [mask:%s]\r\n", c, mask.c_str());
    Refuse(sock, "502 Orvalt-NNTP-Server: You are locked out!\r\n", "'502 locked out..'");
    return;
  }
  if (!local && !acc_nolog) conprint("(%d) NNTP-Connect from (%s) at %s\r\n", slot, c, CreateNetDate().c_str());

  // A failed TLS start closes the socket before sUse is set, leaving the slot free.
  if (std::string why; tls && !TlsStartServer(slot, &why)) {
    eprint("(%d) NNTPS: %s\r\n", slot, why.c_str());
    plat::CloseSocket(sock);
    return;
  }
  // The slot is filled only after every check has passed; sGroup "<>" means no group selected, as
  // NntpXover checks.
  cs[slot].sId = sock;
  cs[slot].sUse = 1;
  cs[slot].sMode = kSlotAccepted;
  cs[slot].sGroup = "<>";
  cs[slot].sIP = ip;
  cs[slot].sIP6 = ip ? "" : caller_ips;
  cs[slot].sTimerAct = int(timer_inact);
  cs[slot].ssMessages = cs[slot].ssBytes = 0;
  cs[slot].sSpeed = int(send_bytes);
  cs[slot].asMode = kAsNone;
  cs[slot].asHostPort = 0;
  cs[slot].sAuth = auth;
  cs[slot].sRefuse = 0;
  cs[slot].sPermission = acc_permission;
  // sShare 2 marks a local caller outside the sharing limit, 1 a remote one counted in share_anz.
  if (local) {
    cs[slot].sShare = 2;
    if (aDsp) print("Local connect. Sharing connections now: %d [max:%d]\r\n", share_anz, int(share_max));
  } else {
    cs[slot].sShare = 1;
    ++share_anz;
    if (aDsp) print("Sharing connections now: %d [max:%d]\r\n", share_anz, int(share_max));
  }
  ++sAnz;
  // Callers on this machine get no host-table entry.
  if (!IsThisMachine(ip) && caller_ips != local_ips) EnterReader(slot, caller_ips);
}

// The NNTPS handshake of a caller; true when it took the event.
bool HandshakeEvent(int slot, uint32_t ev) {
  // Returns false both when no handshake is running and when it has just finished, so SlotEvent
  // goes on to read a command sent along with it.
  if (!TlsHandshaking(slot)) return false;
  std::string why;
  // A close during the handshake counts as a failed handshake.
  int r = ev & plat::kClose ? -1 : TlsHandshake(slot, &why);
  // 0 means the handshake needs more data from the caller.
  if (r == 0) return true;
  if (r < 0) {
    if (why.empty()) why = "connection closed during the handshake";
    wprint("(%d) NNTPS handshake with (%s) failed: %s\r\n", slot, cs[slot].asHostName.c_str(), why.c_str());
    ErrorClose(slot);
    return true;
  }
  if (aDsp) print("(%d) NNTPS: %s\r\n", slot, TlsDescribe(slot).c_str());
  NntpGreeting(slot);
  return false;  // a command that came with the handshake is read below
}

// Reads until the caller's bytes are taken: decrypted ones can wait in the
// session with no socket event to announce them.
void ReadEvent(int slot, int sock) {
  long before = 0;
  // The loop stops once the slot is closed or reused for another socket, nothing waits in the
  // session, or a read took no bytes (sTrafin unchanged), which keeps it from spinning.
  do {
    before = cs[slot].sTrafin;
    NntpRead(slot);
  } while (cs[slot].sUse > 0 && cs[slot].sId == sock && SlotPending(slot) && cs[slot].sTrafin != before);
}

void SlotEvent(int sock, uint32_t ev) {
  // Slot 0 means no slot holds this socket, so the event is dropped.
  int slot = SlotOfSocket(sock);
  if (slot == 0) return;
  // Any event from the caller restarts its inactivity countdown.
  cs[slot].sTimerAct = int(timer_inact);
  if (HandshakeEvent(slot, ev)) return;
  // Decrypted bytes waiting in the TLS session get no socket event of their own, so a read is
  // forced.
  if (TlsActive(slot) && cs[slot].sMode != kSlotAccepted && SlotPending(slot)) ev |= plat::kRead;
  if (ev & plat::kWrite) {
    if (cs[slot].sMode == kSlotAccepted) {
      NntpGreeting(slot);
    } else if (SlotFlush(slot)) {
      switch (cs[slot].sMode) {
        case kSlotSendPaced:
        case kSlotSendBlocked:
        case kSlotXover:
        case kSlotXoverIndex:
          ServerPacedWrite(slot);
          break;
        default:
          NntpWritable(slot);
      }
    }
  }
  // sUse and sId are checked again because the write handling may have closed the slot or given it
  // to another socket.
  if (ev & plat::kRead && cs[slot].sUse > 0 && cs[slot].sId == sock) ReadEvent(slot, sock);
  if (ev & plat::kClose && cs[slot].sUse > 0 && cs[slot].sId == sock) SlotClosed(slot);
}

}  // namespace

int RefusedPending() { return int(refused.size()); }

namespace {

// The NNTPS certificate and key; false when the listener cannot start.
bool LoadServerCertificate() {
  if (!nntps_cert[0] || !nntps_key[0]) {
    eprint("NNTPS-Server not started: nntps_cert and nntps_key must name the certificate and key files.\r\n");
    return false;
  }
  std::string why;
  if (!TlsServerInit(nntps_cert, nntps_key, &why)) {
    eprint("NNTPS-Server not started: %s\r\n", why.c_str());
    return false;
  }
  // Any permission bit for group or others triggers the warning, e.g. mode 0644 leaves 044 and
  // warns.
  struct stat st {};
  if (stat(nntps_key, &st) == 0 && (st.st_mode & 077))
    wprint("NNTPS: the private key file (%s) can be read by other users (mode %03o); chmod 600 it.\r\n", nntps_key,
           unsigned(st.st_mode & 0777));
  return true;
}

// Why a listener could not be opened, in words an operator acts on.
std::string ListenFailure(const Listener& l, int err, const char* address) {
  // Three socket error codes get a plain reason; any other code is reported by number.
  const char* why = err == 10048   ? "the port is in use by another program"
                    : err == 10013 ? "permission denied (ports below 1024 need privileges)"
                    : err == 10049 ? "the address is not one of this machine's"
                                   : nullptr;
  char text[300];
  if (why)
    std::snprintf(text, sizeof text, "Cannot listen for %s callers on port %d (address %s): %s.\r\n", l.kind,
                  int(l.port), address, why);
  else
    std::snprintf(text, sizeof text, "Cannot listen for %s callers on port %d (address %s): socket error %d.\r\n",
                  l.kind, int(l.port), address, err);
  return text;
}

}  // namespace

// Returns 0, or -2 at the first listener that cannot listen, with the reason in *failure;
// listeners opened before it stay open. A missing NNTPS certificate only skips that listener.
int StartServer(std::string* failure) {
  for (int i = 0; i < kListeners; ++i) {
    Listener l = Listeners(i);
    if (l.flag != 0 || l.port == 0) continue;
    // The http listener is never opened, whatever its port.
    if (i == 1) {
      // Nothing answers web requests yet: an open port would let browsers
      // and scripts wait until their own time-out while the backlog fills.
      print("WWW-Server not started: web pages are not available in this build (port %d stays closed).\r\n",
            int(l.port));
      continue;
    }
    if (i == kListenNntps && !LoadServerCertificate()) continue;
    int err = 0;
    // A colon in the bind text selects an IPv6 listener.
    if (std::strchr(l.bind, ':')) {
      // An IPv6 address to listen on ("::" takes IPv4 callers as well).
      int sock = plat::Listen6(l.bind, uint16_t(l.port), l.msg, kBacklog, &err);
      if (sock < 0) {
        eprint(l.bind_fail, err, int(l.port), l.bind);
        std::string why = ListenFailure(l, err, l.bind);
        eprint("%s", why.c_str());
        if (failure) *failure = why;
        return -2;
      }
      l.sock = sock;
      // Written through the reference to the global flag, so a second StartServer skips this
      // listener.
      l.flag = -1;
      print(l.running, int(l.port));
      continue;
    }
    uint32_t ip = 0;
    // The bind address is used only when the low byte of IpsToIp's result is not zero; otherwise
    // ip stays 0.
    if (IpsToIp(l.bind) & 0xFF) {
      ip = IpsToIp(l.bind);
      if (aDsp) print(l.bind_log, l.bind, IpToIps(ip), (unsigned long)ip);
    }
    int sock = plat::Listen(ip, uint16_t(l.port), l.msg, kBacklog, &err);
    if (sock < 0) {
      eprint(l.bind_fail, err, int(l.port), IpToIps(ip));
      std::string why = ListenFailure(l, err, IpToIps(ip));
      eprint("%s", why.c_str());
      if (failure) *failure = why;
      return -2;
    }
    l.sock = sock;
    l.flag = -1;
    print(l.running, int(l.port));
  }
  return 0;
}

// Closes each listener whose flag is set and marks it closed.
void StopServer() {
  for (int i = 0; i < kListeners; ++i) {
    Listener l = Listeners(i);
    if (l.flag == 0) continue;
    plat::CloseSocket(l.sock);
    l.sock = -1;
    l.flag = 0;
    print("%s", l.stopped);
  }
}

// Expired refused sockets are swept on every notification, not only on the timer.
void ServerMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  const int err = plat::ErrorOf(lparam);
  const uint32_t ev = plat::EventOf(lparam);
  SweepRefused();
  if (msg == kMsgNntpListen || msg == kMsgTlsListen) {
    // An error in the notification is logged and nothing is accepted.
    if (err) {
      eprint("ErrorMsg from ServerSocket (WSAGETSELECTERROR): $%lx (%ld)!\r\n", long(err), long(err));
      return;
    }
    if (ev != plat::kAccept) {
      eprint("^---! Unknown message from Server-Socket !\r\n");
      return;
    }
    Admit(msg == kMsgTlsListen);
    return;
  }
  // For per-connection notifications wparam carries the socket; refused sockets are tried first,
  // then slots.
  const int sock = int(wparam);
  if (RefusedEvent(sock, ev)) return;
  SlotEvent(sock, ev);
}

// Applies the admission rules to a slot that is already connected, adding the lockout, friends and
// trolls checks; on refusal it returns false and leaves the slot untouched.
bool AdmitSharedConnection(int slot) {
  // Only the IPv4 address of the slot is checked here.
  const std::string ips = IpToIps(cs[slot].sIP);
  const std::string& name = cs[slot].asHostName;
  bool local = false;
  int auth = 0;
  std::string mask;
  std::string refusal = AdmissionRefusal(cs[slot].sIP, ips, &auth, &local);
  // These refusal texts are only logged; nothing is sent to the peer.
  if (refusal.empty() && CheckLockedOut(ips.c_str(), mask)) refusal = "locked out";
  if (refusal.empty() && contact_onlyfriends && !CheckFriends(slot, name.c_str(), 1)) refusal = "not a friend";
  if (refusal.empty() && contact_notrolls && CheckTrolls(slot, name.c_str(), 1)) refusal = "a troll";
  if (!refusal.empty()) {
    eprint("(%d) Sharing with [%s] (%s) refused: %s\r\n", slot, name.c_str(), ips.c_str(), CutCr(refusal).c_str());
    return false;
  }
  cs[slot].sGroup = "<>";
  cs[slot].sTimerAct = int(timer_inact);
  cs[slot].ssMessages = cs[slot].ssBytes = 0;
  cs[slot].sSpeed = int(send_bytes);
  cs[slot].sAuth = auth;
  cs[slot].sRefuse = 0;
  cs[slot].sPermission = acc_permission;
  cs[slot].sTelnet.clear();
  cs[slot].sOutQ.clear();
  // On success the slot's session state is reset as in Admit, and a remote peer is added to
  // share_anz.
  cs[slot].sShare = local ? 2 : 1;
  if (!local) ++share_anz;
  return true;
}
