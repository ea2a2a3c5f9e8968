// The session engine's exchanges beside fetching: offering an idle peer
// connection back to the peer (backsharing), delivering an arriving article
// straight to a local reader that waits for it (proxy mode), verifying a
// peer, and naming readers by their address.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "conn/output.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/events.h"
#include "platform/resolve.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_internal.h"

namespace {

ShareAdmission share_admission = nullptr;

// Where the header lines passed to a waiting reader stand: the provider's
// Xref names its own numbers, so that line (with its folded lines) is left
// out; the stored copy gets this server's Xref. The article is fetched by a
// body run, which stores it (ArticleArrived) once it is complete: proxy mode
// only passes the bytes on, it stores nothing of its own. The reply line and
// the header are held until the header has ended: an article whose
// Message-ID is not the one asked never reaches the reader.
struct ProxyHeader {
  bool line_start = true;
  bool dropping = false;
  bool passing = false;  // the header was checked and passed on
  std::string held;      // the reply line and the header lines so far
};
// A header longer than this is not held: the reader is not served from it.
constexpr size_t kProxyHeaderMax = 256 * 1024;
ProxyHeader proxy_header[kSlotArray];
// What a waiting reader may have queued and not yet taken; past it the
// transfer waits for the reader (logged once an article).
constexpr size_t kProxyBacklog = size_t(4) << 20;
bool proxy_paced[kSlotArray];

// True when this piece of a header line is to be passed on.
bool PassHeaderPiece(int s, std::string_view piece) {
  ProxyHeader& h = proxy_header[s];
  if (h.line_start && !piece.empty()) {
    if (piece.front() != ' ' && piece.front() != '\t') h.dropping = HeaderNameIs(piece, "Xref");
    h.line_start = false;
  }
  if (!piece.empty() && piece.back() == '\n') h.line_start = true;
  return !h.dropping;
}

// The upstream slot that serves reader slot r, 0 when none.
int ProxySource(int r) {
  for (int s = 1; s <= kMaxSlots; ++s)
    if (as[s].as_proxy == r && AsSlotInUse(s)) return s;
  return 0;
}

void ProxyStop(int s, int err) {
  print("Could not Send Data(sOut): Error: %d\r\n", err);
  print("! Error in SocketSendData.\r\n");
  print("Proxy mode stopped.\r\n");
  int r = as[s].as_proxy;
  as[s].as_proxy = 0;
  // The reader has part of an article and no end: only closing tells it.
  if (r >= 1 && r <= kMaxSlots && cs[r].sUse > 0) SoftClose(r);
}

// Lets the reader go back to waiting for its article (the order's retry or
// its failure answers it) and forgets what was held for it.
void ProxyDetach(int s) {
  as[s].as_proxy = 0;
  proxy_header[s] = ProxyHeader{};
}

// The header has ended: what was held goes to the reader, unless the article
// is not the one asked (false; the reader waits on).
bool ProxyRelease(int s) {
  int r = as[s].as_proxy;
  if (as[s].as_problem & 1) {
    print("(%d) Wrong article not passed to the waiting reader (%d).\r\n", s, r);
    ProxyDetach(s);
    return false;
  }
  ProxyHeader& h = proxy_header[s];
  h.passing = true;
  std::string held = std::move(h.held);
  h.held.clear();
  if (int e = cOut(r, cs[r].sId, held); e != 0) {
    ProxyStop(s, e);
    return false;
  }
  return true;
}

}  // namespace

void SetShareAdmission(ShareAdmission fn) { share_admission = fn; }

bool PeerNameValid(const std::string& name) {
  if (name.size() < 2 || name.size() > 255 || name.find("..") != std::string::npos) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// ---- backsharing ----

bool OfferSharing(int s) {
  if (!flag_backsharing || as[s].asIdle != 0 || !as[s].as_orvaltflag) return false;
  int n = cs[s].as_servernumber;
  for (int t = 1; t <= kMaxSlots; ++t)
    if (t != s && cs[t].sUse > 0 && cs[t].sAction == 0 && as[t].asIdle >= 2 && cs[t].as_servernumber == n && n != 0)
      return false;
  as[s].asIdle = 1;
  cs[s].sTimerAct = 100;
  if (asOut(s, "sharing\r\n") != 0) return false;
  aSetMode(s, kAsShare, "Share");
  Status(s, "AsSharing.", "");
  return true;
}

void SharingReply(int s, const std::string& line) {
  if (AsReplyCode(line) != 200) {
    AsIdle(s, "AsIdle.");
    return;
  }
  // The peer will now read from us over this connection: it is admitted as
  // any caller of the listener would be, or the connection ends.
  if (!share_admission || !share_admission(s)) {
    print("(%d) Sharing refused: [%s] is not admitted.\r\n", s, cs[s].asHostName.c_str());
    AsQuit(s);
    return;
  }
  if (int e = plat::Watch(cs[s].sId, kMsgNntp, plat::kRead | plat::kWrite | plat::kClose); e != 0) {
    eprint("Sharing mode: Socket can not be respecified (code:%d)\r\n", e);
    AsIdle(s, "AsIdle.");
    return;
  }
  // Commands the peer sent right behind its reply wait for the server side.
  cs[s].sTelnet = AsTakeHeld(s);
  cs[s].sAction = 0;
  cs[s].asMode = kAsNone;
  as[s].asIdle = 2;
  cs[s].sFlag = 0;
  cs[s].sMode = kSlotReady;
  Status(s, "Sharing:", " server side");
  print("(%d) Connection to [%s] handed to the server side (sharing).\r\n", s, cs[s].asHostName.c_str());
  // A write event lets the server side read the held commands.
  if (!cs[s].sTelnet.empty()) plat::PostMsg(kMsgNntp, uintptr_t(cs[s].sId), plat::MakeEventParam(plat::kWrite, 0));
}

// ---- proxy mode ----

void ProxyStart(int s) {
  as[s].as_proxy = 0;
  proxy_header[s] = ProxyHeader{};
  proxy_paced[s] = false;
  for (int r = 1; r <= kMaxSlots; ++r) {
    if (cs[r].sUse < 1 || cs[r].sMode != kSlotWaitOrder || cs[r].sArticleId != as[s].as_msgid || ProxySource(r))
      continue;
    const std::string& id = cs[r].sArticleId.empty() ? std::string("<0@proxy.invalid>") : cs[r].sArticleId;
    // The reply the reader's command asked for: ARTICLE, HEAD or BODY.
    static const char* const kReply[] = {"220 %ld %s head and body follows\r\n", "221 %ld %s head follows\r\n",
                                         "222 %ld %s body follows\r\n"};
    const int type = cs[r].sMode2 >= 0 && cs[r].sMode2 <= 2 ? cs[r].sMode2 : 0;
    char b[600];
    std::snprintf(b, sizeof b, kReply[type], cs[r].sArticleNumber, id.c_str());
    as[s].as_proxy = r;
    proxy_header[s].held = b;
    return;
  }
}

void ProxyData(int s, const char* data, size_t length, ProxyPart part) {
  int r = as[s].as_proxy;
  if (r < 1) return;
  const int type = cs[r].sMode2;
  ProxyHeader& h = proxy_header[s];
  if (!h.passing && part == ProxyPart::Header) {
    if (PassHeaderPiece(s, std::string_view(data, length)) && type != 2) h.held.append(data, length);
    if (h.held.size() > kProxyHeaderMax) {
      print("(%d) Header of %s too long for the waiting reader (%d). Proxy mode stopped.\r\n", s,
            as[s].as_msgid.c_str(), r);
      ProxyDetach(s);
    }
    return;
  }
  if (!h.passing && !ProxyRelease(s)) return;
  if ((type == 1 && part != ProxyPart::Header) || (type == 2 && part != ProxyPart::Body)) return;
  if (part == ProxyPart::Header && !PassHeaderPiece(s, std::string_view(data, length))) return;
  if (int e = cOut(r, cs[r].sId, std::string_view(data, length)); e != 0) ProxyStop(s, e);
}

bool ProxyBacklogged(int s) {
  int r = as[s].as_proxy;
  if (r < 1 || cs[r].sUse < 1 || cs[r].sOutQ.size() <= kProxyBacklog) return false;
  if (!proxy_paced[s]) print("(%d) Reader (%d) takes the article slower than it comes: transfer paced.\r\n", s, r);
  proxy_paced[s] = true;
  return true;
}

void ProxyEnd(int s) {
  if (as[s].as_proxy >= 1 && !proxy_header[s].passing && !ProxyRelease(s)) return;
  int r = as[s].as_proxy;
  if (r < 1) return;
  as[s].as_proxy = 0;
  if (int e = cOut(r, cs[r].sId, ".\r\n"); e != 0) {
    as[s].as_proxy = r;
    ProxyStop(s, e);
    return;
  }
  Status(r, "ProxyData:", " Article complete");
  cs[r].sMode2 = 0;
  SetMode(r, kSlotReady, nullptr);
}

void ProxyAbort(int s) {
  if (as[s].as_proxy < 1) return;
  int r = as[s].as_proxy;
  as[s].as_proxy = 0;
  print("(%d) Article for the waiting reader (%d) broke off. Proxy mode stopped.\r\n", s, r);
  if (cs[r].sUse > 0) SoftClose(r);
}

void KillProxy(const char* text) {
  for (int r = 1; r <= kMaxSlots; ++r) {
    if (cs[r].sUse < 1 || cs[r].sMode != kSlotWaitOrder) continue;
    if (int s = ProxySource(r)) as[s].as_proxy = 0;
    if (text && *text) print("KillProxy(%s): reader %d\r\n", text, r);
    cOut(r, cs[r].sId, "430 no such article (no servers - cleanup) \r\n");
    cs[r].sMode2 = 0;
    SetMode(r, kSlotReady, nullptr);
  }
}

// ---- verify ----

void AsVerifyStart(int s) {
  if (asOut(s, "date\r\n") != 0) {
    print("General error. Socket(%d:%d) suspended.\r\n", s, cs[s].sId);
    AsIdle(s, "AsIdle.");
    return;
  }
  aSetMode(s, kAsVerifyDate, "Verify");
  cs[s].sTimerAct = down_idle_time;
}

void VerifyReply(int s, const std::string& line) {
  if (AsReplyCode(line) == 400) {
    int n = cs[s].as_servernumber;
    if (AsHostValid(n)) host[n].mode = kHostGone;
    AsIdle(s, "Verify: Server closed.");
    return;
  }
  print("Verify ok. (Answer:%s)\r\n", CutCr(line).c_str());
  AsIdle(s, "AsIdle.");
}

void VerifyHostAsync(int n) {
  if (!AsHostValid(n)) return;
  const AHOST2& h = host[n];
  uint32_t ip = IpsToIp(h.ips.c_str());
  if (!ip) {
    print("Skip Orvalt Host (%s)\r\n", h.name.c_str());
    return;
  }
  AsRequest r;
  r.name = h.name;
  r.ip = ip;
  r.port = h.port;
  r.auth = h.auth;
  r.user = h.auth ? h.user : "<nouser>";
  r.pass = h.auth ? h.pass : "<nopass>";
  r.host = n;
  AsStartRequest(r, kAsVerify);
}

// ---- naming readers ----

namespace {

struct IdentRequest {
  int host = 0;
  uint32_t ip = 0;
};
std::map<uintptr_t, IdentRequest> ident_pending;
uintptr_t ident_serial = 0;

}  // namespace

void AsyncIdentify(int n, uint32_t ip) {
  if (!flag_identify || !AsHostValid(n)) return;
  uintptr_t id = ++ident_serial;
  if (plat::ReverseAsync(ip, id, kMsgIdent)) ident_pending[id] = {n, ip};
}

void IdentDone(uintptr_t request, intptr_t err) {
  auto it = ident_pending.find(request);
  if (it == ident_pending.end()) return;
  IdentRequest q = it->second;
  ident_pending.erase(it);
  std::string name = plat::TakeReverseName(request);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (err != 0 || !PeerNameValid(name)) {
    eprint("IdentError(): Could not identify IP [%s]- no Reverse DNS !\r\n", IpToIps(q.ip));
    return;
  }
  // The entry may have been taken out or reused meanwhile.
  if (!AsHostValid(q.host) || host[q.host].mode != kHostReader || host[q.host].ips != IpToIps(q.ip)) return;
  host[q.host].name = name;
  print("IdentDone Name ==> (%s) \r\n", name.c_str());
}
