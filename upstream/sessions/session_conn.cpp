// The connection side of the session engine: claiming a slot, looking the
// name up on a thread, the non-blocking connect, greeting and login, the
// time-outs, closing and the failure path.
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "conn/output.h"
#include "conn/tls.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/resolve.h"
#include "platform/text.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/line_assembler.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_addr.h"
#include "upstream/sessions/session_internal.h"
#include "upstream/sessions/session_tls.h"

UpstreamSlot as[kSlotArray];
int as_error = 0;
// Defaults until the first claim; ReadTimeouts sets all four again on each claim.
long to200 = 180, to201 = 180, to202 = 180, to203 = 180;

// Megabytes to bytes, widened before the shift so a large setting cannot overflow: 50 gives 50 <<
// 20 = 52428800.
int64_t ArticleLimit() { return int64_t(max_article_mb) << 20; }

namespace {

// A throttled read takes at most the throttle's share; an unthrottled one
// takes what the socket holds, up to this much, so a fast link costs few
// system calls per megabyte.
constexpr size_t kReadMax = 256 * 1024;
// A slot paused for a waiting reader looks again after this many milliseconds.
constexpr unsigned kProxyPauseMs = 50;
// What a reply outside the data may hold without a line end (a greeting
// that never ends): past it the connection ends.

uint32_t resolve_serial = 0;

// Filled by SetSessionOwner. Apart from forget, their callbacks are called without a null check
// once a slot reaches the owner's states, so both must be registered before any run starts.
SessionOwner header_owner, body_owner;
void (*failed_hook)(int, bool) = nullptr;
// Article files get a large buffer while the data comes: with the default one
// a long article costs twice the writes of a plain copy (as_filebuf).
constexpr size_t kFileBuf = 1 << 16;

// A host number inside both table limits whose entry is not free.
bool ValidHost(int n) { return n >= 1 && n <= MAXHOST && n <= kHostLimit && host[n].mode != kHostFree; }

// A slot counts only while it is in use and belongs to the upstream side; every event for any
// other slot is refused.
bool InUse(int s) { return s >= 1 && s <= kMaxSlots && cs[s].sUse > 0 && cs[s].sMode == kSlotUpstream; }

// A dotted IPv4 address in network byte order; false for anything else.
bool Dotted(const std::string& text, uint32_t* ip) {
  unsigned char b[4];
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) v = v * 10 + (*p++ - '0'), ++digits;
    if (v > 255 || digits > 3) return false;
    b[i] = static_cast<unsigned char>(v);
  }
  if (*p) return false;
  std::memcpy(ip, b, 4);
  return true;
}

// What the log shows as the peer: "[addr]" for IPv6, the dotted sIP, or the host name while no
// address is known.
std::string Target(int s) {
  if (!AsAddress6(s).empty()) return "[" + AsAddress6(s) + "]";
  std::string t = cs[s].sIP ? std::string(IpToIps(cs[s].sIP)) : cs[s].asHostName;
  return t;
}

int PortOf(int s) { return cs[s].asHostPort ? cs[s].asHostPort : int(portNntp); }

// Overwrites the characters before clearing, so the secret does not stay in the string's buffer.
void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// All four login time-outs come from the one "to200" setting; zero or a negative value falls back
// to 180.
void ReadTimeouts() {
  to200 = to201 = to202 = to203 = Gppl("timer", "to200", 180);
  if (to200 <= 0) to200 = to201 = to202 = to203 = 180;
}

// Frees the slot; every per-slot piece of the engine goes with it.
void Release(int s) {
  // sFlag at or above kTimerThrottle is a throttle timer id; the login kinds 0 to 2 kept there
  // before login are below it and kill nothing.
  if (cs[s].sFlag >= int(kTimerThrottle)) plat::KillTimer(uintptr_t(cs[s].sFlag));
  cs[s].sFlag = 0;
  {
    // Swapped out, not cleared: what a provider made it hold is given back.
    LineAssembler fresh;
    std::swap(as[s].as_reply, fresh);
  }
  Wipe(as[s].as_user);
  Wipe(as[s].as_pass);
  as[s].as_resolve = 0;
  // The slot's waiting reader and both job owners are told before the slot itself is freed, so
  // they can drop their per-slot state.
  ProxyAbort(s);
  for (const SessionOwner* o : {&header_owner, &body_owner})
    if (o->forget) o->forget(s);
  cs[s].sId = plat::kNoSocket;
  // FreeSocket runs only for a slot still in use, so AsStart can call Release on a free slot just
  // to clear the engine's fields.
  if (cs[s].sUse > 0) FreeSocket(s);
}

// The orderly close: zero linger, shutdown both ways, close, slot freed.
void AsClose(int s) {
  // The socket number is kept before Release resets sId to kNoSocket.
  int sock = cs[s].sId;
  cs[s].asMode = kAsClosed;
  Status(s, "Closed-End", "");
  if (sock >= 0) {
    // A zero linger makes the close drop unsent data at once, not wait for it.
    plat::SetLingerZero(sock);
    if (int e = plat::Shutdown(sock, true); e != 0)
      eprint("Error in shutdown socket # %d - %d: (code:%d)\r\n", s, sock, e);
    if (plat::CloseSocket(sock) != 0)
      eprint("Error in closing socket # %d- %d: (code:%d)\r\n", s, sock, plat::WsaError(errno));
  }
  Status(s, "asConnection: ", "done.");
  Release(s);
}

// The connection failure path (events 11 and 16, internal errors).
void AsFail(int s) {
  // as_error has been set by Fail or by the reply handler just before this. The log level follows
  // the host: print for a host not from the settings, a warning for a 4xx reply, an error
  // otherwise.
  int code = as_error;
  int n = cs[s].as_servernumber;
  if (ValidHost(n)) {
    const AHOST2& h = host[n];
    void (*out)(const char*, ...) = h.ini == 0 ? print : code >= 400 && code <= 499 ? wprint : eprint;
    if (h.available)
      out("(%d) OpenServer [%s] disappeared (%s:%d) (code:%d).\r\n", s, cs[s].asHostName.c_str(), Target(s).c_str(),
          PortOf(s), code);
    else
      out("(%d) OpenServer [%s] failed: (%s:%d).\r\n", s, cs[s].asHostName.c_str(), Target(s).c_str(), PortOf(s));
    // Values of 100 and above are reply or socket codes; smaller ones are this engine's own
    // reasons (1 look-up not started, 2 no dots, 4 watch failed, 5 connect failed).
    if (code >= 100)
      out("     Code#%d: %s\r\n", code, GetSockError(code));
    else
      out("     Reason#%d: %s\r\n", code, GetSockError(code));
  } else {
    eprint("OpenServer: Cannot access that server (%s:%d).\r\n", Target(s).c_str(), PortOf(s));
  }
  if (cs[s].sAction == kAsOrder || cs[s].sAction == kAsDownload) as[s].as_downmode = 0;
  // A feed slot only closes: no ConFail mode, no server error count and no failure hook.
  if (cs[s].sAction == kAsFeed) {
    if (cs[s].sId >= 0) plat::CloseSocket(cs[s].sId);
    Release(s);
    return;
  }
  aSetMode(s, kAsConnFail, "ConFail");
  char t[32];
  std::snprintf(t, sizeof t, "failed. code:%d", code);
  Status(s, "OpenServer: ", t);
  // Taken before the release, so the hook learns whether orders were lost even though the slot is
  // already free when it runs.
  const bool order = cs[s].sAction == kAsOrder;
  DownloadServerError(n);
  print("Kill socket #%d (%d)\r\n", cs[s].sId, s);
  if (cs[s].sId >= 0) plat::CloseSocket(cs[s].sId);
  Release(s);
  if (failed_hook) failed_hook(n, order);
}

// Reaches AsFail through the event path, which refuses a slot not in use.
void Fail(int s, int code) {
  as_error = code;
  AsAction(s, cs[s].sId, kEvConnFailed);
}

// The host entry records the address actually tried, in text, for the operator's view.
void AsConnect(int s) {
  int n = cs[s].as_servernumber;
  if (ValidHost(n)) host[n].ips = AsAddress6(s).empty() ? std::string(IpToIps(cs[s].sIP)) : AsAddress6(s);
  uint32_t bind_ip = 0;
  if (bind_nntp[0] && std::strcmp(bind_nntp, "0.0.0.0") != 0) Dotted(bind_nntp, &bind_ip);
  int err = 0, bind_err = 0;
  // The close event is watched as well, so a refused connect also shows as an event;
  // AsConnectEvent then moves on to the next address.
  int fd = AsConnectCurrent(s, uint16_t(PortOf(s)), plat::kRead | plat::kWrite | plat::kConnect | plat::kClose, &err,
                            bind_ip, &bind_err);
  if (bind_err) print("RequestOpen(): bind to local address (%s) failed. Code: %d\r\n", bind_nntp, bind_err);
  if (fd < 0) {
    eprint("Connect to server (%s) failed! Errorcode=%d\r\n", cs[s].asHostName.c_str(), err);
    Fail(s, 5);
    return;
  }
  cs[s].sId = fd;
  Status(s, "Connect to Server: ", cs[s].asHostName.c_str());
  // Sixty seconds for the connect to complete before AsTimeout fails it with 19999.
  cs[s].sTimerAct = 60;
  aSetMode(s, kAsConnecting, "Conn300");
}

// The cases are tried in order: IPv6 literal, address already known, dotted text, then a name
// look-up. The list is emptied first so that addresses left from the slot's previous use are never
// tried.
void AsOpen(int s, uint32_t known_ip) {
  std::string name = cs[s].asHostName;
  AsSetAddresses(s, {});
  if (std::string v6; IsIpv6Literal(name, &v6)) {
    AsSetAddresses(s, {v6});
    AsConnect(s);
    return;
  }
  if (known_ip) {
    print("No resolver necessary - contact by IP [%s]\r\n", IpToIps(known_ip));
    cs[s].sIP = known_ip;
    AsConnect(s);
    return;
  }
  uint32_t ip = 0;
  if (Dotted(name, &ip)) {
    cs[s].sIP = ip;
    AsConnect(s);
    return;
  }
  // Only a name with a dot is looked up; the check is made before the '#' remark is cut.
  if (!std::strchr(name.c_str(), '.')) {
    eprint("Server name not valid (not dots): %s\r\n", name.c_str());
    Fail(s, 2);
    return;
  }
  Status(s, "Resolve ServerName: ", name.c_str());
  // The part after '#' is a remark.
  if (size_t p = name.find('#'); p != std::string::npos) name.erase(p);
  // The serial ties the answer to this use of the slot; AsProc drops an answer whose request no
  // longer matches as_resolve.
  as[s].as_resolve = AsResolveRequest(s, ++resolve_serial);
  aSetMode(s, kAsResolve, "Resolve");
  // A long countdown while the look-up runs on its thread.
  cs[s].sTimerAct = 1000;
  if (!plat::ResolveAsync(name, as[s].as_resolve, kMsgResolve, kMsgResolve2)) Fail(s, 1);
}

// Claims a slot for the request and opens it (start of actions 2..5).
int AsStart(const AsRequest& r, int action) {
  // Reuse is looked for only when no socket comes with the request. A slot with the same name, or
  // whose dotted sIP equals the name, and with port 0 or the same port is taken. Only an idle one
  // starts at once; any other mode reports busy.
  for (int s = 1; s <= kMaxSlots && r.sock < 0; ++s) {
    if (!InUse(s) || cs[s].sAction == kAsFeed || cs[s].sAction == kAsDirect) continue;
    bool same = cs[s].asHostName == r.name || (cs[s].sIP && r.name == IpToIps(cs[s].sIP));
    if (!same || (cs[s].asHostPort != 0 && cs[s].asHostPort != r.port)) continue;
    as[s].as_downmode = r.downmode;
    if (cs[s].asMode == kAsIdle) {
      // An idle slot is an order slot (AsIdle): it takes the new action too.
      cs[s].sAction = action;
      print("(%d) Download(%s): Server already connected. Start directly.\r\n", s, r.name.c_str());
      if (cs[s].as_servernumber == 0 && r.host) {
        cs[s].as_servernumber = r.host;
        print("Re-Activated the socket (%d) for host (%d)\r\n", s, r.host);
      }
      AsAction(s, cs[s].sId, kEvLoggedIn);
    } else {
      print("(%d) DownloadFromHost(%s): Host still busy [mode:%d]. Xover skipped.\r\n", s, r.name.c_str(), cs[s].asMode);
      return kAsStartBusy;
    }
    return 0;
  }
  // The first slot whose sUse is below 1.
  int s = 1;
  while (s <= kMaxSlots && cs[s].sUse >= 1) ++s;
  if (s > kMaxSlots) {
    eprint("AsAction(Download): Cannot get a logical socket for download (max reached?)! \r\n");
    return 5;
  }
  // The time-outs are read again from the settings on each claim.
  ReadTimeouts();
  ResetSocket(s);
  Release(s);
  // A new claim number: AsReplies and AsRead stop once it changes under them, as when a nested
  // call freed and reclaimed the slot.
  ++as[s].as_claim;
  cs[s].as_servernumber = r.host;
  cs[s].sAction = action;
  as[s].as_downmode = r.downmode;
  as[s].as_fullmode = as[s].asHead = as[s].asIdle = as[s].as_problem = as[s].as_file_error = 0;
  cs[s].sMode = kSlotUpstream;
  cs[s].sSpeed = int(action == kAsOrder ? order_speed : down_speed);
  as[s].as_newsgroup = "No.Group.Selected";
  as[s].as_msgid.clear();
  cs[s].asHostName = r.name;
  cs[s].asHostPort = r.port;
  // sFlag holds the login kind (0, 1 or 2) until LoginDone clears it.
  cs[s].sFlag = r.auth;
  as[s].as_user = r.user;
  as[s].as_pass = r.pass;
  cs[s].sUse = 1;
  ++sAnz;
  cs[s].asMode = kAsClaimed;
  cs[s].sTimerAct = 0;
  Status(s, "AsOpenServer", "");
  as[s].as_orvaltflag = 0;
  if (r.sock >= 0) {
    // An open connection (the request connection): as after any connect,
    // the TLS handshake when the host asks for it, then the greeting and
    // the login.
    cs[s].sId = r.sock;
    cs[s].sIP = r.ip;
    aSetMode(s, kAsConnecting, "Conn300");
    cs[s].sTimerAct = 60;
    // An already open socket must be watched here, since no connect event will come for it.
    if (plat::Watch(r.sock, kMsgUpstream, plat::kRead | plat::kWrite | plat::kClose) != 0) {
      Fail(s, 4);
      return 0;
    }
    // AsTlsBegin returning true means a handshake now runs and reports the connection itself;
    // otherwise the greeting is awaited at once.
    if (!AsTlsBegin(s)) AsAction(s, cs[s].sId, kEvConnected);
    return 0;
  }
  AsOpen(s, r.ip);
  return 0;
}

// The single end of every login path; the job chosen in AsAction starts from here.
void LoginDone(int s) {
  // sFlag held the login kind; from here on it holds the throttle timer.
  cs[s].sFlag = 0;
  print("----- Connection to news-server is done. Now ACTION !\r\n");
  AsAction(s, cs[s].sId, kEvLoggedIn);
}

// Sends a login command; a send failure ends the attempt.
bool Send(int s, const char* text) {
  if (int e = asOut(s, text); e != 0) {
    Fail(s, e);
    return false;
  }
  return true;
}

// A peer gets "mode Orvalt NAME" (with ":port" when MyNNTP is not portNntp, and " /sharing" when
// backsharing is on) unless flag_mode_reader forces the plain command. For example, name "a" on
// port 1119 gives "mode Orvalt a:1119\r\n".
void SendMode(int s) {
  std::string cmd = "mode reader\r\n";
  if (as[s].as_orvaltflag && !flag_mode_reader) {
    char b[600];
    if (MyNNTP == portNntp)
      std::snprintf(b, sizeof b, "mode Orvalt %s", MyName);
    else
      std::snprintf(b, sizeof b, "mode Orvalt %s:%ld", MyName, MyNNTP);
    cmd = b;
    if (flag_backsharing) cmd += " /sharing";
    cmd += "\r\n";
  }
  if (!Send(s, cmd.c_str())) return;
  aSetMode(s, kAsModeSent, "Mode");
  cs[s].sTimerAct = to203;
}

// Kind 2 skips both login and mode, kind 1 sends AUTHINFO USER, and any other kind goes straight
// to the mode command.
void AfterGreeting(int s) {
  if (cs[s].sFlag == 2) {
    LoginDone(s);
  } else if (cs[s].sFlag == 1) {
    std::string cmd = "authinfo user " + as[s].as_user + "\r\n";
    // The user name is wiped as soon as the command text is built, before the send.
    Wipe(as[s].as_user);
    if (!Send(s, cmd.c_str())) return;
    aSetMode(s, kAsAuthUser, "AuthUser");
    cs[s].sTimerAct = to201;
  } else {
    SendMode(s);
  }
}

// Only called for a line starting "200 Orvalt <" (12 characters), so the name is what lies between
// the '<' and the first '>', lower-cased. A rejected name just leaves as_orvaltflag 0, so the
// login goes on as for a plain server.
void PeerGreeting(int s, const std::string& line) {
  std::string rest = line.substr(12);
  size_t gt = rest.find('>');
  if (gt == std::string::npos) {
    eprint("(%d) Host [%s] delivers corrupt 200 Orvalt msg: %s\r\n", s, cs[s].asHostName.c_str(), CutCr(line).c_str());
    return;
  }
  std::string name = plat::AsciiLower(rest.substr(0, gt));
  if (name.size() < 2) {
    eprint("(%d) Host [%s] delivers illegal short name: (%s)\r\n", s, cs[s].asHostName.c_str(), CutCr(name).c_str());
    return;
  }
  if (!PeerNameValid(name)) {
    eprint("(%d) Host [%s] delivers illegal name: (%s)\r\n", s, cs[s].asHostName.c_str(), CutCr(name).c_str());
    return;
  }
  as[s].as_orvaltflag = 1;
  int n = cs[s].as_servernumber;
  // A server the user configured keeps its name and address whatever it
  // calls itself.
  if (ValidHost(n) && host[n].ini) {
    if (host[n].name != name)
      print("(%d) Host [%s] calls itself (%s): configured name kept.\r\n", s, host[n].name.c_str(), name.c_str());
    return;
  }
  if (ValidHost(n)) {
    AHOST2& h = host[n];
    if (h.name != name) print("Changed Orvalt-Host-Name: (%s) --> (%s)\r\n", h.name.c_str(), name.c_str());
    h.name = name;
    // A peer that is not yet watched or a peer becomes a peer host; a watched one keeps its mode.
    if (h.mode != kHostWatch && h.mode != kHostPeer) {
      print("Reconnect to Orvalt host (%s): Change mode to Orvalt.\r\n", name.c_str());
      h.mode = kHostPeer;
    }
  }
  if (cs[s].asHostName != name) {
    print("Orvalt Servername changed (%s) --> (%s)\r\n", cs[s].asHostName.c_str(), name.c_str());
    cs[s].asHostName = name;
  }
}

// 200 and 201 go on to login. A 4xx fails this attempt only. A 502 whose text starts with "Orvalt
// " fails without stopping the host, while any other 502 stops the host before failing.
void Greeting(int s, const std::string& line) {
  int code = ReplyCode(line);
  as_error = code;
  if (code == 200 || code == 201) {
    if (code == 201) print("No posting on this server (%s) - reading only:\r\n", cs[s].asHostName.c_str());
    if (line.compare(0, 12, "200 Orvalt <") == 0) PeerGreeting(s, line);
    AfterGreeting(s);
  } else if (code >= 400 && code <= 499) {
    wprint("(%d) [%s] Server temporarily unavailable server skipped (%s).\r\n", s, cs[s].asHostName.c_str(),
           CutCr(line).c_str());
    Fail(s, code);
  } else if (code == 502) {
    if (line.size() > 4 && line.compare(4, 7, "Orvalt ") == 0) {
      // Peer lock-out belongs to the peer exchange; the connection just fails.
      eprint("(%d) Cannot use this Orvalt (%s). Answer: (%s)\r\n", s, cs[s].asHostName.c_str(), CutCr(line).c_str());
    } else {
      eprint("(%d) Cannot use this server(%s). Answer was (%s)\r\n", s, cs[s].asHostName.c_str(), CutCr(line).c_str());
      HostKill(s, cs[s].as_servernumber);
    }
    Fail(s, code);
  } else {
    eprint("(%d) Unexpected answer from server (not 200): (%s)\r\n", s, CutCr(line).c_str());
    Fail(s, code);
  }
}

// In kAsAuthUser only a 381 may follow; after the PASS, 281 goes on to the mode command and 502
// stops the host.
void AuthReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  if (cs[s].asMode == kAsAuthUser) {
    if (code != 381) {
      eprint("(%d) [%s] Connection error: \r\n", s, cs[s].asHostName.c_str());
      eprint("! 381 Pass required missing !\r\n");
      eprint("Answer was: (%s)\r\n", CutCr(line).c_str());
      Fail(s, code);
      return;
    }
    // The password, and the command holding it, are wiped right after the send, whether or not it
    // worked.
    std::string cmd = "authinfo pass " + as[s].as_pass + "\r\n";
    Wipe(as[s].as_pass);
    bool sent = Send(s, cmd.c_str());
    Wipe(cmd);
    if (!sent) return;
    aSetMode(s, kAsAuthPass, "AuthPass");
    cs[s].sTimerAct = to202;
    return;
  }
  if (code == 281) {
    SendMode(s);
  } else if (code == 502) {
    eprint("Authentication failed - server disabled now!\r\n");
    HostKill(s, cs[s].as_servernumber);
    Fail(s, code);
  } else {
    eprint("! 281 OK missing (after PASS)!\r\n");
    Fail(s, code);
  }
}

void ModeReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  // 500 is accepted as well, for servers that do not know the mode command, as is any line
  // containing "OK.". Only a 200 from a peer marks its host available and open to sharing.
  if (code == 200 || code == 201 || code == 500 || line.find("OK.") != std::string::npos) {
    int n = cs[s].as_servernumber;
    if (code == 200 && as[s].as_orvaltflag && ValidHost(n)) {
      host[n].available = 1;
      host[n].noshare = 0;
    }
    LoginDone(s);
    return;
  }
  eprint("! 200 OK missing (after MODE READER)!\r\n");
  Fail(s, code);
}

// Bytes are counted, line ends included, even when nothing is written, so the size limit holds for
// proxy-only and failed transfers too. The waiting reader gets each piece tagged as header, body
// or the blank separator. After the first write error the file gets nothing more, and errno 0 is
// recorded as EIO.
void WriteOut(int s, std::string_view text, bool line_end, bool separator = false) {
  as[s].as_article_bytes += int64_t(text.size()) + (line_end ? 2 : 0);
  if (as[s].as_proxy) {
    ProxyPart part = separator ? ProxyPart::Separator : as[s].asHead ? ProxyPart::Header : ProxyPart::Body;
    ProxyData(s, text.data(), text.size(), part);
    if (line_end) ProxyData(s, "\r\n", 2, part);
  }
  if (!cs[s].asFile || as[s].as_file_error) return;
  if (std::fwrite(text.data(), 1, text.size(), cs[s].asFile) != text.size() ||
      (line_end && std::fwrite("\r\n", 1, 2, cs[s].asFile) != 2))
    as[s].as_file_error = errno ? errno : EIO;
}

// One line of an article's header: Path gets the own name in front, the
// message-id and group are checked against the order.
void HeaderLine(int s, const std::string& line) {
  // The first empty line ends the header; it is written as the separator and every line after it
  // is body.
  if (line.empty()) {
    as[s].asHead = 0;
    WriteOut(s, line, true, true);
    return;
  }
  if (HeaderNameIs(line, "Path")) {
    WriteOut(s, OwnPathLine(HeaderLineValue(line)), true);
    return;
  }
  // A wrong message-id sets problem bit 1 but the line is still written. The group check is a
  // case-insensitive substring test only, and only logs.
  if (WrongMessageId(s, line, as[s].as_msgid)) {
    as[s].as_problem |= 1;
  } else if (HeaderNameIs(line, "Newsgroups")) {
    std::string groups = plat::AsciiLower(HeaderLineValue(line));
    const std::string& g = as[s].as_newsgroup;
    if (groups.find(plat::AsciiLower(g)) == std::string::npos) {
      if (g.find(".box") != std::string::npos)
        print("(%d) Server (%s) delivered box group: (%s) --> (%s)\r\n", s, cs[s].asHostName.c_str(), g.c_str(),
              groups.c_str());
      else
        wprint("(%d) Server (%s) delivered wrong group: (%s) --> (%s) (xpost?)\r\n", s, cs[s].asHostName.c_str(),
               g.c_str(), groups.c_str());
    }
  }
  WriteOut(s, line, true);
}

// Buffered writes happen at the close, so a full disk may be found only here; an earlier error is
// kept over the close's.
void ArticleEnd(int s) {
  if (cs[s].asFile) {
    // Buffered bytes are written at the close: a full disk may show only here.
    if (cclose(cs[s].asFile) != 0 && !as[s].as_file_error) as[s].as_file_error = errno ? errno : EIO;
    cs[s].asFile = nullptr;
  }
  Status(s, "Article:", " complete");
  ProxyEnd(s);
  AsAction(s, cs[s].sId, kEvArticle);
}

// An article past the limit is dropped and the connection ends: its order
// and those in flight behind it go on to other hosts (or the miss list).
bool ArticleTooLarge(int s) {
  // A kEvStop closes the whole connection: the body owner is told and the orders in flight go on
  // from there.
  if (as[s].as_article_bytes <= ArticleLimit()) return false;
  eprint("(%d) [%s] Article larger than max_article_mb (%ld MB) dropped: %s\r\n", s, cs[s].asHostName.c_str(),
         max_article_mb, as[s].as_msgid.c_str());
  AsAction(s, cs[s].sId, kEvStop);
  return true;
}

// Article data: every piece held for the slot up to the terminating dot.
// Body lines go on in blocks as they came; header lines, and lines the
// block leaves (a bare LF, a long line), one at a time.
void ArticleData(int s) {
  // The limit is checked at the top of each pass, after the bytes of the previous pass were
  // counted.
  std::string piece;
  bool continued = false;
  for (;;) {
    if (ArticleTooLarge(s)) return;
    // In the body, complete lines are taken as one block. `ended` means the terminating dot was
    // inside it, so the article ends without a line-by-line pass.
    if (!as[s].asHead) {
      bool ended = false;
      std::string_view block = as[s].as_reply.DataBlock(ended);
      if (!block.empty()) WriteOut(s, block, false);
      if (ended) {
        ArticleEnd(s);
        return;
      }
    }
    // None waits for more bytes. Partial is part of a line too long to hold, written without a
    // line end, with only its first part logged. `continued` marks the pieces that go on such a
    // line.
    LineAssembler::Piece p = as[s].as_reply.Data(piece, continued);
    if (p == LineAssembler::Piece::None) return;
    if (p == LineAssembler::Piece::Partial) {
      if (!continued) print("(%d) Download: Long line (>1024 chars: Save & Forget it)\r\n", s);
      WriteOut(s, piece, false);
      continue;
    }
    // A terminator counts only as a whole line of its own, never as the tail of a long line.
    if (!continued && LineAssembler::IsTerminator(piece)) {
      ArticleEnd(s);
      return;
    }
    // A continued piece of a long header line is written raw, not parsed as a header line.
    if (as[s].asHead && !continued)
      HeaderLine(s, piece);
    else
      WriteOut(s, piece, true);
  }
}

// Header data: lines go to the file unchanged; the end continues the header run.
void HeaderData(int s) {
  // Each piece is handed on with whether it ended a line; only a whole, uncontinued terminator
  // line ends the data.
  std::string piece;
  bool continued = false;
  for (;;) {
    LineAssembler::Piece p = as[s].as_reply.Data(piece, continued);
    if (p == LineAssembler::Piece::None) return;
    if (!continued && p == LineAssembler::Piece::Line && LineAssembler::IsTerminator(piece)) {
      header_owner.data_end(s);
      return;
    }
    header_owner.data_line(s, piece, p == LineAssembler::Piece::Line);
  }
}

// 411 and 480 both mean the group is skipped on this host; any other answer stops the run and its
// connection.
void GroupReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  as_error = code;
  if (code == 211) {
    print("(%d) Down: Group-Messages: (%s)\r\n", s, CutCr(line).c_str());
    AsAction(s, cs[s].sId, kEvGroupSelected);
  } else if (code == 411) {
    print("Download: Group not found (%s)!  Skip all msgs from this group.\r\n", as[s].as_newsgroup.c_str());
    AsAction(s, cs[s].sId, kEvNoGroup);
  } else if (code == 480) {
    print("Download: 480 permission denied to access the group (%s). \r\n", as[s].as_newsgroup.c_str());
    AsAction(s, cs[s].sId, kEvNoGroup);
  } else {
    eprint("(%d) [%s] Group select error: %s\r\n", s, cs[s].asHostName.c_str(), CutCr(line).c_str());
    AsAction(s, cs[s].sId, kEvStop);
  }
}

void ArticleReply(int s, const std::string& line) {
  int code = ReplyCode(line);
  as_error = code;
  // 220 switches to article data. asHead is 1 until the blank line, the byte count starts again,
  // and the data time-out applies.
  if (code == 220) {
    aSetMode(s, kAsData, "Data");
    as[s].as_fullmode = kAsData;
    as[s].asHead = 1;
    as[s].as_article_bytes = 0;
    cs[s].sTimerAct = to_receive_article;
    // The orderer opens the file and writes nothing before the data.
    if (cs[s].asFile) {
      // The buffer is allocated once per slot and reused for every later article. setvbuf must
      // come before any write to the file, which the orderer leaves empty until here.
      if (!as[s].as_filebuf) as[s].as_filebuf = new char[kFileBuf];
      std::setvbuf(cs[s].asFile, as[s].as_filebuf, _IOFBF, kFileBuf);
    }
    print("Article found. Start download\r\n");
    ProxyStart(s);
  } else if (code == 430) {
    AsAction(s, cs[s].sId, kEvNotFound);
  } else if (code == 412) {
    print("Download-Article: Group not found (%s)!  Skip all msgs from this group.\r\n", as[s].as_newsgroup.c_str());
    AsAction(s, cs[s].sId, kEvNoGroup);
  } else if (code == 400) {
    wprint("(%d) Server does not deliver. Download stopped. Reason:\r\n %s\r\n", s, CutCr(line).c_str());
    AsAction(s, cs[s].sId, kEvStop);
  } else if (code == 261 || code == 262) {
    print(code == 261 ? "(%d) Article ordered\r\n" : "(%d) Article remotely available\r\n", s);
    AsAction(s, cs[s].sId, kEvOrdered);
  } else if (code >= 500 && code <= 599) {
    eprint("(%d) [%s] Host rejects ARTICLE-Download (host stopped). Answer was: %s\r\n", s, cs[s].asHostName.c_str(),
           CutCr(line).c_str());
    HostKill(s, cs[s].as_servernumber);
    AsAction(s, cs[s].sId, kEvStop);
  } else {
    eprint("Unknown answer to ARTICLE-Command: %s\r\n", CutCr(line).c_str());
    AsAction(s, cs[s].sId, kEvStop);
  }
}

void AsCloseEvent(int s, int err);

// Every complete line held for the slot, each read by the state it meets.
void AsReplies(int s) {
  const uint32_t claim = as[s].as_claim;
  std::string line;
  while (InUse(s) && as[s].as_claim == claim) {
    // Data before the connect event is taken as the greeting.
    if (cs[s].asMode == kAsConnecting) {
      print("(%d) Conn delivers data before connect - switch connect->200\r\n", s);
      aSetMode(s, kAsGreeting, "Connect");
    }
    // A data handler that leaves data mode has used up only its own bytes; the loop goes on with
    // the rest in the new mode. If it stays in data mode, more bytes are needed.
    if (cs[s].asMode == kAsData) {
      ArticleData(s);
      if (cs[s].asMode == kAsData) return;
      continue;
    }
    if (cs[s].asMode == kAsHdrData) {
      HeaderData(s);
      if (cs[s].asMode == kAsHdrData) return;
      continue;
    }
    LineAssembler::Got got = as[s].as_reply.Line(line);
    if (got == LineAssembler::Got::None) return;
    // A reply line past kReplyMax without a line end ends the connection through the close path.
    if (got == LineAssembler::Got::TooLong) {
      eprint("(%d) [%s] Reply line longer than %zu bytes: connection given up (mode: %d)\r\n", s,
             cs[s].asHostName.c_str(), LineAssembler::kReplyMax, cs[s].asMode);
      AsCloseEvent(s, 0);
      return;
    }
    if (HeaderState(cs[s].asMode)) {
      header_owner.reply(s, line);
      continue;
    }
    switch (cs[s].asMode) {
      case kAsGroup:
        GroupReply(s, line);
        break;
      case kAsArticle:
        ArticleReply(s, line);
        break;
      case kAsGreeting:
        Greeting(s, line);
        break;
      case kAsAuthUser:
      case kAsAuthPass:
        AuthReply(s, line);
        break;
      case kAsModeSent:
        ModeReply(s, line);
        break;
      case kAsShare:
        SharingReply(s, line);
        break;
      case kAsVerifyDate:
        VerifyReply(s, line);
        break;
      // Any reply to QUIT closes the slot; only a code other than 205 is logged.
      case kAsQuit: {
        int code = ReplyCode(line);
        if (code != 205) print("Unexpected reply (not 205) to 'Quit': [%d] (%s).\r\n", code, CutCr(line).c_str());
        AsClose(s);
        return;
      }
      // Everything held is taken and dropped; at most 1024 characters of it are logged.
      case kAsIdle: {
        std::string rest = line + "\r\n" + as[s].as_reply.TakeAll();
        print("(%d) Incoming data from IDLE socket ignored (%d bytes).\r\n", s, int(rest.size()));
        print("%s\r\n", rest.substr(0, 1024).c_str());
        return;
      }
      // An unknown mode logs the line and goes on with the next one.
      default:
        eprint("(%d) AsProc() Socket-Mode not defined for FD_READ: %ld !\r\n", s, long(cs[s].asMode));
        eprint("(%d) [%s] Incoming data was: (%s)\r\n", s, cs[s].asHostName.c_str(), CutCr(line).c_str());
        break;
    }
  }
}

bool DataState(int m) { return m == kAsData || m == kAsHdrData; }

void AsRead(int s) {
  // A waiting reader behind on the article holds the transfer (the time-out
  // keeps running, so one that never reads lets the order go elsewhere).
  if (cs[s].asMode == kAsData && !cs[s].sFlag && ProxyBacklogged(s)) {
    cs[s].sFlag = int(AsThrottleTimer(s));
    plat::SetTimer(AsThrottleTimer(s), kProxyPauseMs);
    return;
  }
  if (cs[s].asMode == kAsSyncXover) return;  // the pass keeps its own time-out
  // A paused slot leaves its data in the socket until its timer fires.
  if (DataState(cs[s].asMode) && cs[s].sFlag) return;
  // Outside the data states, reads are always the full kReadMax. In them, a throttle that asks for
  // no pause also reads the full size.
  int pause_ms = 0;
  size_t want = kReadMax;
  if (DataState(cs[s].asMode)) {
    long rate = cs[s].sAction == kAsOrder ? order_speed : down_speed;
    want = size_t(AsReadSize(rate, dl_active, flag_down_fullspeed != 0, &pause_ms));
    if (pause_ms == 0) want = kReadMax;
  }
  // One thread: the bytes are handed to the slot's assembler before any
  // nested event can read into the buffer again.
  static char buf[kReadMax];
  int err = 0;
  // A would-block is only logged; any other receive error stops the run with as_error set to that
  // error.
  int n = SlotRecv(s, buf, want, &err);
  if (n < 0) {
    if (err == plat::kWouldBlock) {
      print("FD_READ without data ignored (perhaps from previous Xover) (%d - %d) [mode:%d]\r\n", s, cs[s].sId, cs[s].asMode);
      return;
    }
    eprint("AsProc: WinSock-Error in RECV: %d-%d (code=%d) [mode was: %d]!\r\n", s, cs[s].sId, err, cs[s].asMode);
    as_error = err;
    AsAction(s, cs[s].sId, kEvStop);
    return;
  }
  if (n == 0) return;  // the close event follows
  plat::QuickAck(cs[s].sId);
  cs[s].sTrafin += n;
  cs[s].sDownload = 1;
  // Header data counts bytes up. Articles count down from the expected size, including the read
  // that brings the 220 line together with the first data.
  if (cs[s].asMode == kAsHdrData) as[s].as_lines += n;
  if (cs[s].asMode == kAsData || cs[s].asMode == kAsArticle) {
    as[s].as_lines -= n;
    // Every NUL becomes '@'; the log line is written only while problem bit 4 is still unset.
    for (char* z = buf; (z = static_cast<char*>(std::memchr(z, '\0', size_t(buf + n - z)))) != nullptr;) {
      *z++ = '@';
      if (!(as[s].as_problem & 4)) eprint("(%d) NUL bytes in article %s replaced.\r\n", s, as[s].as_msgid.c_str());
      as[s].as_problem |= 4;
    }
  }
  // Short reads are shown as text in the slot's status, longer ones as a byte count.
  if (n < 256) {
    std::string shown(buf, size_t(n));
    Status(s, "", shown.c_str());
  } else {
    char t[32];
    std::snprintf(t, sizeof t, "%ld bytes", long(n));
    Status(s, "", t);
  }
  as[s].as_reply.Feed(std::string_view(buf, size_t(n)));
  const uint32_t claim = as[s].as_claim;
  // Time-outs measure progress: bytes that complete no line leave the
  // countdown running, so a provider dripping bytes cannot hold the slot.
  const auto countdown = cs[s].sTimerAct;
  const uint64_t progress = as[s].as_reply.Progress();
  cs[s].sTimerAct = down_idle_time;
  AsReplies(s);
  if (InUse(s) && as[s].as_claim == claim && as[s].as_reply.Progress() == progress &&
      cs[s].sTimerAct == down_idle_time)
    cs[s].sTimerAct = countdown;
  // Only a read that filled the whole share pauses; a shorter read means the socket was drained.
  if (pause_ms > 0 && size_t(n) == want && InUse(s) && as[s].as_claim == claim && DataState(cs[s].asMode)) {
    cs[s].sFlag = int(AsThrottleTimer(s));
    plat::SetTimer(AsThrottleTimer(s), unsigned(pause_ms));
  }
  // Decrypted bytes left in the session come with no further socket event.
  if (InUse(s) && as[s].as_claim == claim && SlotPending(s)) AsRead(s);
}

// A throttle timer: the paused slot reads again as if a read event had come.
void AsThrottle(uintptr_t id) {
  // Throttle timers fire once; the id is slot + kTimerThrottle, and it must match the slot's
  // sFlag.
  plat::KillTimer(id);
  int s = int(id - kTimerThrottle);
  if (s < 1 || s > kMaxSlots || !InUse(s) || cs[s].sFlag != int(id)) {
    std::string running;
    for (int t = 1; t <= kMaxSlots; ++t)
      if (InUse(t) && cs[t].sFlag >= int(kTimerThrottle)) running += " " + std::to_string(cs[t].sFlag);
    // A timer that matches no slot is logged with every throttle timer still running.
    eprint("AsProc: Could not identify this timer ($%lx)(%ld)!%s\r\n", (unsigned long)id, long(id), running.c_str());
    return;
  }
  cs[s].sFlag = 0;
  AsRead(s);
}

// Relies on the kAs* numbers placing the login states, the download states and the header states
// in ranges of their own.
void AsCloseEvent(int s, int err) {
  int m = cs[s].asMode;
  if (m >= kAsGreeting && m <= kAsModeSent) {
    eprint("(%d) Host [%s] closes connection during Connect/Auth/Mode. Unusable (mode: %d)\r\n", s,
           cs[s].asHostName.c_str(), m);
    // Codes 20000 + mode go through the failure path, so the host's error count and the failure
    // hook run.
    Fail(s, 20000 + m);
    return;
  }
  if ((m >= kAsGroup && m <= kAsData) || (m >= kAsHdrData && m <= kAsHdrRange)) {
    eprint("[%s] Socket #%d: Socket closed unexpected in Download (mode:%d).\r\n", cs[s].asHostName.c_str(), cs[s].sId, m);
    // Inside the second range only the header states tell the header owner; article states reach
    // the body owner through kEvStop.
    if (m >= kAsHdrData) header_owner.closed(s);
    if (cs[s].asFile) {
      cclose(cs[s].asFile);
      cs[s].asFile = nullptr;
    }
    as_error = err;
    AsAction(s, cs[s].sId, kEvStop);
    return;
  }
  if (m == kAsConnFail) {
    print("(%d) FD_CLOSE encountered after connection fail. Ignored.\r\n", s);
    return;
  }
  if (m == kAsIdle)
    print("(%d) Download: Socket closed.\r\n", s);
  else
    print("(%d) AsProc: Disconnect: code=%d (Mode was: %d-%d)\r\n", s, err, cs[s].sMode, m);
  // An idle or other closed slot also drops any reader it served before the close.
  RemoveHostReader(s);
  AsClose(s);
}

void AsConnectEvent(int s, int err) {
  if (cs[s].asMode != kAsConnecting) {
    print("(%d) Connect message comes late (already active mode: %d) - ignored\r\n", s, cs[s].asMode);
    return;
  }
  // A failed connect with another address left closes this socket and connects again. Only the
  // last failure goes to the failure path.
  if (err && AsNextAddress(s)) {
    print("(%d) CONNECT to (%s) failed: code=%d. Trying the next address (%s).\r\n", s, cs[s].asHostName.c_str(), err,
          Target(s).c_str());
    plat::CloseSocket(cs[s].sId);
    cs[s].sId = plat::kNoSocket;
    AsConnect(s);
    return;
  }
  if (err) {
    eprint("(%d) CONNECT to (%s) failed: code=%d\r\n", s, cs[s].asHostName.c_str(), err);
    Fail(s, err);
    return;
  }
  // With TLS the handshake code reports the connection once it is done; the greeting time-out
  // starts only then.
  if (AsTlsBegin(s)) return;
  cs[s].sTimerAct = to200;
  AsAction(s, cs[s].sId, kEvConnected);
}

// A socket of a free slot, or of a slot on the server side, gives 0, so AsProc passes the event
// on.
int SlotOfUpstream(int sock) {
  int s = SlotOfSocket(sock);
  return InUse(s) ? s : 0;
}

}  // namespace

int AsProc(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == kMsgResolve || msg == kMsgResolve2) {
    // The answer is taken off the resolver before the check, so one that is dropped is not left
    // behind.
    std::vector<std::string> found = plat::TakeResolved(wparam);
    int s = AsResolveSlot(wparam);
    // Only the request that asked may use the answer.
    if (!s || !InUse(s) || cs[s].asMode != kAsResolve || as[s].as_resolve != wparam) {
      eprint("Cannot identify the socket for the resolver !  Notification skipped. \r\n");
      return 1;
    }
    as[s].as_resolve = 0;
    if (msg == kMsgResolve) {
      AsSetAddresses(s, found);
      // An empty list with success means the answer came as a single IPv4 address in lparam.
      if (found.empty()) cs[s].sIP = uint32_t(lparam);
      AsAction(s, cs[s].sId, kEvResolved);
    } else {
      as_error = int(lparam);
      AsAction(s, cs[s].sId, kEvNotResolved);
    }
    return 1;
  }
  if (msg == plat::kMsgTimer) {
    // Only ids of slots 1..kMaxSlots belong here; other timers return 0 for their own handlers.
    if (wparam <= kTimerThrottle || wparam > kTimerThrottle + kMaxSlots) return 0;
    AsThrottle(wparam);
    return 1;
  }
  if (msg != kMsgUpstream) return 0;
  int s = SlotOfUpstream(int(wparam));
  if (!s) return 0;
  int err = plat::ErrorOf(lparam);
  // The TLS layer sees every event first and may use it up (handshake, close).
  if (AsTlsEvent(s, plat::EventOf(lparam), err)) return 1;
  switch (plat::EventOf(lparam)) {
    case plat::kConnect:
      AsConnectEvent(s, err);
      break;
    case plat::kRead:
      AsRead(s);
      break;
    case plat::kClose:
      AsCloseEvent(s, err);
      break;
    default:
      break;  // write: commands are sent whole, nothing waits for it
  }
  return 1;
}

int AsAction(const AsRequest& request, int action) {
  // Only actions 2 to 5 start a slot here; kAsFeed is refused with -1.
  if (action >= kAsOrder && action <= kAsDirect) return AsStart(request, action);
  eprint("AsAction: undefined action (%d)\r\n", action);
  return -1;
}

// The socket argument is not used; the slot alone decides.
int AsAction(int slot, int, int event) {
  if (!InUse(slot)) return -1;
  switch (event) {
    case kEvConnected:
      aSetMode(slot, kAsGreeting, "Connect");
      Status(slot, "Download: ", "Connection established.");
      cs[slot].sTimerAct = to200;
      return 1;
    case kEvConnFailed:
    case kEvNotResolved:
      AsFail(slot);
      return 1;
    case kEvResolved:
      AsConnect(slot);
      return 1;
    // Verification comes first, then a header run when the job has the header bit (even with the
    // body bit set too), then body runs and orders. Login-only jobs and those with no bits become
    // idle order slots.
    case kEvLoggedIn:
      if (cs[slot].sAction == kAsVerify) {
        AsVerifyStart(slot);
        return 1;
      }
      if (cs[slot].sAction == kAsDownload && (as[slot].as_downmode & kJobHeaders)) {
        header_owner.start(slot);
        return 1;
      }
      if (cs[slot].sAction == kAsOrder || (cs[slot].sAction == kAsDownload && (as[slot].as_downmode & kJobBodies))) {
        body_owner.start(slot);
        return 1;
      }
      if (cs[slot].sAction == kAsDownload) {
        if (as[slot].as_downmode & kJobLoginOnly)
          print("DownloadFromHost(): Connection established. Done.\r\n");
        else
          print("DownloadFromHost(): as_downmode undefined (%d).\r\n", as[slot].as_downmode);
      }
      AsIdle(slot, "AsIdle.");
      return 1;
    case kEvArticle:
    case kEvGroupSelected:
    case kEvNotFound:
    case kEvNoGroup:
    case kEvOrdered:
      body_owner.event(slot, event);
      return 1;
    // The body owner hears of a stop only in the article states; the throttle timer and the file
    // go with the connection in every case.
    case kEvStop:
      if (cs[slot].asMode >= kAsGroup && cs[slot].asMode <= kAsData) body_owner.event(slot, kEvStop);
      if (cs[slot].sFlag >= int(kTimerThrottle)) plat::KillTimer(uintptr_t(cs[slot].sFlag));
      cs[slot].sFlag = 0;
      // The run on this host ends; the connection goes with it.
      if (cs[slot].asFile) {
        cclose(cs[slot].asFile);
        cs[slot].asFile = nullptr;
      }
      AsClose(slot);
      return 1;
  }
  // kEvStart, kEvFeedClosed, kEvFeedGroup and unknown events are not handled here.
  return -1;
}

int asOut(int s, const char* text) {
  // A password command is logged masked, never in clear.
  if (std::strncmp(text, "authinfo pass ", 14) == 0)
    print("asOut(%ld): xxx password xxx \r\n", long(s));
  else
    print("asOut(%ld): %s", long(s), text);
  int err = 0;
  long done = 0;
  // Bytes sent before a failure still count as traffic. A failure without an error code returns
  // kWouldBlock, so callers always see a nonzero value.
  bool ok = SlotSendData(s, text, long(std::strlen(text)), &err, &done);
  cs[s].sTrafout += done;
  if (!ok) {
    if (err == 0) err = plat::kWouldBlock;
    eprint("(%d) asOut: Could not send data. (Error in SocketSendData): %d\r\n", s, err);
    return err;
  }
  return 0;
}

// The slot is freed once the 205 comes (AsReplies) or after 60 seconds (AsTimeout).
void AsQuit(int s) {
  if (!InUse(s)) return;
  asOut(s, "quit\r\n");
  aSetMode(s, kAsQuit, "Quit");
  Status(s, "AsQuit: finish connection", "");
  cs[s].sTimerAct = 60;
}

void AsIdle(int s, const char* text) {
  if (!InUse(s)) return;
  // OfferSharing may take the slot over; it then does not become idle.
  if (OfferSharing(s)) return;
  cs[s].sAction = kAsOrder;
  aSetMode(s, kAsIdle, "Idle");
  Status(s, text, "");
  if (as[s].as_orvaltflag) asOut(s, "idle\r\n");
  // With flag_maxhost above 0 an idle slot gets only 10 seconds.
  cs[s].sTimerAct = flag_maxhost > 0 ? 10 : down_idle_time;
  int n = cs[s].as_servernumber;
  // With vfyTimer1 set, a peer's host turns to watched, to be checked again after vfyTimer1.
  if (vfyTimer1 > 0 && as[s].as_orvaltflag && ValidHost(n)) {
    host[n].mode = kHostWatch;
    host[n].timer = vfyTimer1;
    Status(s, "watch.", "");
  }
}

void AsTimeout(int s) {
  if (!InUse(s)) return;
  const char* name = cs[s].asHostName.c_str();
  // A header state's time-out goes to the header owner first, then the connection closes without
  // the failure path.
  if (HeaderState(cs[s].asMode)) {
    header_owner.timeout(s);
    cs[s].asMode = kAsClose;
    AsClose(s);
    return;
  }
  switch (cs[s].asMode) {
    case kAsGreeting:
    case kAsConnecting:
      if (TlsHandshaking(s)) eprint("(%d) [%s] TLS: handshake timed out.\r\n", s, name);
      print("(%d) [#%d] [%s] TimeOut. Mode= %d. Socket closed.\r\n", s, cs[s].sId, name, cs[s].asMode);
      // Code 19999 goes through the failure path, so the host's error count and the failure hook
      // run; login time-outs below only close.
      Fail(s, 19999);
      return;
    case kAsAuthUser:
    case kAsAuthPass:
    case kAsModeSent:
      print("(%d) [#%d] [%s] TimeOut. Mode=%d. Close connection.\r\n", s, cs[s].sId, name, cs[s].asMode);
      cs[s].asMode = kAsClose;
      AsClose(s);
      return;
    case kAsQuit:
      print("(%d) [#%d] [%s] Timeout in Quitting - Socket closed.\r\n", s, cs[s].sId, name);
      cs[s].asMode = kAsClose;
      AsClose(s);
      return;
    case kAsGroup:
      print("(%d) [#%d] [%s] Timeout in Group-Command - Socket closed.\r\n", s, cs[s].sId, name);
      AsAction(s, cs[s].sId, kEvStop);
      return;
    case kAsArticle:
      print("(%d) [#%d] [%s] Timeout in Article-Command - Socket closed.\r\n", s, cs[s].sId, name);
      AsAction(s, cs[s].sId, kEvStop);
      return;
    case kAsData:
      print("(%d) [#%d] [%s] Timeout in Article download- Socket closed.\r\n", s, cs[s].sId, name);
      AsAction(s, cs[s].sId, kEvStop);
      return;
    case kAsIdle:
      // An idle slot is ended at its first time-out only while asIdle is 0. Otherwise asIdle is
      // reset, an "idle" is sent, and a new countdown starts.
      if (as[s].asIdle == 0) {
        print("Closing inactive download connection (sock: %d)\r\n", cs[s].sId);
        AsQuit(s);
      } else {
        as[s].asIdle = 0;
        asOut(s, "idle\r\n");
        print("(%d) Send IDLE.\r\n", s);
        cs[s].sTimerAct = down_idle_time;
      }
      return;
    default:
      print("Inactivity on socket(%d) [Mode: %d]--> Close socket\r\n", cs[s].sId, cs[s].asMode);
      AsClose(s);
  }
}

namespace {

// The request for host n: its address when it is a peer (or has no dotted
// name), port, login and number. False when a peer's address is not known yet.
bool HostRequest(int n, AsRequest* r) {
  const AHOST2& h = host[n];
  r->name = h.name;
  // A name without dots is a peer's; an IPv6 address has colons instead.
  if (h.mode == kHostPeer || h.mode == kHostWatch || !std::strpbrk(h.name.c_str(), ".:")) {
    uint32_t ip = 0;
    if (!Dotted(h.ips, &ip)) return false;
    r->ip = ip;
  }
  r->port = h.port;
  r->auth = h.auth;
  // A host without login gets placeholders, which are never sent since auth is 0 then.
  r->user = h.auth ? h.user : "<nouser>";
  r->pass = h.auth ? h.pass : "<nopass>";
  r->host = n;
  return true;
}

int StartRequest(AsRequest& r, int action = kAsDownload) {
  int rc = AsAction(r, action);
  // The slot holds its own copy, so the request's password is wiped after the start, whatever the
  // result.
  Wipe(r.pass);
  return rc;
}

}  // namespace

int AsyncConnectOne(int n) {
  if (!ValidHost(n)) return 1;
  const AHOST2& h = host[n];
  // Root, gone and not-available hosts are passed over, as are disabled ones.
  if (h.mode == kHostRoot || h.mode == kHostGone || h.mode == kHostUsenetNA || h.disable) return 1;
  AsRequest r;
  if (!HostRequest(n, &r)) {
    print("Skip Orvalt Host (%s)\r\n", h.name.c_str());
    return 1;
  }
  r.downmode = kJobLoginOnly;
  print("ConnectToHost (%d) (%s)\r\n", n, h.name.c_str());
  // The start's result is not passed on: 0 means a start was tried.
  StartRequest(r);
  return 0;
}

int DownloadFromHost(int n) { return DownloadFromHostJob(n, kJobHeaders | kJobBodies); }

int DownloadFromHostJob(int n, int downmode) {
  if (!ValidHost(n)) return 1;
  const AHOST2& h = host[n];
  if (h.disable) {
    print("DownloadFromHost(%s): Host disabled! Skipped.\r\n", h.name.c_str());
    return 1;
  }
  // A host with this server's own name, in any case, is never downloaded from.
  if (strcasecmp(h.name.c_str(), MyName) == 0) {
    print("DownloadFromHost(%s): Dont download from myself! Skipped.\r\n", h.name.c_str());
    return 1;
  }
  AsRequest r;
  if (!HostRequest(n, &r)) {
    print("Skip Orvalt Host (%s). Not yet resolved.\r\n", h.name.c_str());
    return 1;
  }
  r.downmode = downmode;
  print("DownloadFromHost (%d) (%s)\r\n", n, h.name.c_str());
  int rc = StartRequest(r);
  // 0 started, 2 the host's slot is busy, and 1 for every other failure (no free slot included).
  return rc == 0 ? 0 : rc == kAsStartBusy ? 2 : 1;
}

void AsyncConnect() {
  // Only the first 100 host numbers are connected.
  for (int n = 1; n <= MAXHOST && n <= 100; ++n) AsyncConnectOne(n);
}

// Idle slots and feed slots whose feed closed get QUIT; busy slots are left alone.
void AsyncExit() {
  for (int s = 1; s <= kMaxSlots; ++s)
    if (InUse(s) && (cs[s].asMode == kAsIdle || cs[s].asMode == kAsFeedClosed)) {
      print("Closing idle download socket (%d - %d)\r\n", s, cs[s].sId);
      AsQuit(s);
    }
}

void CloseAllUpstream() {
  // QUIT goes out first, but every slot is then closed at once without waiting for the 205.
  AsyncExit();
  for (int s = 1; s <= kMaxSlots; ++s)
    if (InUse(s)) AsClose(s);
}

bool AsSlotInUse(int s) { return InUse(s); }
int AsReplyCode(const std::string& line) { return ReplyCode(line); }
bool AsHostValid(int n) { return ValidHost(n); }
// The slot need not be in use: whatever it still holds is taken.
std::string AsTakeHeld(int s) { return s >= 1 && s <= kMaxSlots ? as[s].as_reply.TakeAll() : std::string(); }

// The file is closed before the slot; the waiting reader is dropped when the slot is released.
void AsKill(int s) {
  if (!InUse(s)) return;
  if (cs[s].asFile) {
    cclose(cs[s].asFile);
    cs[s].asFile = nullptr;
  }
  AsClose(s);
}
bool AsHostRequest(int n, AsRequest* r) { return ValidHost(n) && HostRequest(n, r); }
int AsStartRequest(AsRequest& r, int action) { return StartRequest(r, action); }

void SetSessionOwner(SessionJob job, const SessionOwner& owner) {
  (job == SessionJob::Headers ? header_owner : body_owner) = owner;
}

void SetSessionFailedHook(void (*fn)(int, bool)) { failed_hook = fn; }
