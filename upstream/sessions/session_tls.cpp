// The session engine's TLS handshake: host settings to client options, the
// handshake driven by the slot's socket events, its outcome as the engine's
// connect or connect-failure event.
#include "upstream/sessions/session_tls.h"

#include <string>

#include "conn/tls.h"
#include "core/log.h"
#include "core/messages.h"
#include "platform/events.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_addr.h"

namespace {

const char* Name(int s) { return cs[s].asHostName.c_str(); }

void Failed(int s, const std::string& why) {
  eprint("(%d) [%s] TLS: %s. Connection refused, nothing sent.\r\n", s, Name(s), why.c_str());
  as_error = plat::kConnAborted;
  AsAction(s, cs[s].sId, kEvConnFailed);
}

void Step(int s) {
  std::string why;
  int r = TlsHandshake(s, &why);
  if (r == 0) return;
  if (r < 0) {
    Failed(s, why);
    return;
  }
  print("(%d) [%s] TLS established: %s\r\n", s, Name(s), TlsDescribe(s).c_str());
  int sock = cs[s].sId;
  AsAction(s, sock, kEvConnected);
  // The greeting may have come with the handshake's last bytes: no socket
  // event announces what already waits in the session.
  if (cs[s].sId == sock && SlotPending(s))
    plat::PostMsg(kMsgUpstream, uintptr_t(sock), plat::MakeEventParam(plat::kRead, 0));
}

}  // namespace

bool AsTlsBegin(int s) {
  int n = cs[s].as_servernumber;
  if (n < 1 || n > MAXHOST || n > kHostLimit || host[n].mode == kHostFree || !host[n].tls) return false;
  const AHOST2& h = host[n];
  TlsClientOptions opt;
  opt.host = cs[s].asHostName.substr(0, cs[s].asHostName.find('#'));  // the part after '#' is a remark
  if (std::string v6; IsIpv6Literal(opt.host, &v6)) opt.host = v6;
  opt.ca_file = h.tls_ca;
  opt.pin = h.tls_pin;
  opt.verify = h.tls_verify != 0;
  if (!opt.verify && opt.pin.empty())
    wprint("(%d) [%s] TLS certificate check is off for this host: the server is not authenticated.\r\n", s, Name(s));
  std::string why;
  if (!TlsStartClient(s, opt, &why)) {
    Failed(s, why);
    return true;
  }
  print("(%d) [%s] TLS handshake started.\r\n", s, Name(s));
  cs[s].sTimerAct = int(to200);
  Step(s);
  return true;
}

bool AsTlsEvent(int s, uint32_t ev, int err) {
  if (!TlsActive(s)) return false;
  if (!TlsHandshaking(s)) {
    if (ev == plat::kWrite) TlsFlush(s);
    return false;
  }
  if (ev == plat::kClose) {
    Failed(s, "connection closed during the TLS handshake" + (err ? " (code:" + std::to_string(err) + ")" : ""));
    return true;
  }
  if (ev == plat::kRead || ev == plat::kWrite) Step(s);
  return true;
}
