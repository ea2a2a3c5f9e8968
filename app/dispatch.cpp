// Which part of the program owns each message number: registered with the
// pump once at start-up.
#include "app/dispatch.h"

#include <csignal>

#include "app/commands.h"
#include "app/console.h"
#include "app/lifecycle.h"
#include "app/tick.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "platform/events.h"
#include "server/listen.h"
#include "services/services.h"
#include "upstream/sessions/request.h"
#include "upstream/sessions/session.h"

namespace {

// The first signal starts the exit: the peers are saved, the upstream sessions are closed and
// ExitNow sets the flags.
void OnSignal(uint32_t, uintptr_t sig, intptr_t) {
  // While exiting, SIGINT or SIGTERM sets the flag to 1 unless it is already 2; SIGHUP then
  // changes nothing.
  if (window_exitflag) {
    // A second request while exiting ends without further waiting.
    if (sig == SIGINT || sig == SIGTERM) window_exitflag = window_exitflag == 2 ? 2 : 1;
    return;
  }
  print("Signal %d received: orderly exit.\r\n", int(sig));
  LoggingWrite();
  CloseAllUpstream();
  ExitNow();
}

// An upstream socket the session engine does not know is a server socket.
void UpstreamMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  // A nonzero result means the session engine handled the event. Otherwise the event is logged and
  // passed to the server as a kMsgNntp event for the same socket.
  if (AsProc(msg, wparam, lparam) != 0) return;
  eprint("AsProc reject WinSock-Msg: $%04lx, $%04lx, $%04lx, $%lx\r\n", 1UL, (unsigned long)msg, (unsigned long)wparam,
         (unsigned long)lparam);
  ServerMessage(kMsgNntp, wparam, lparam);
}

// Both resolver message numbers go to the session engine, and its result is not used.
void ResolveMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) { AsProc(msg, wparam, lparam); }

void IdentMessage(uint32_t, uintptr_t wparam, intptr_t lparam) { IdentDone(wparam, lparam); }

// The command id rides in wparam and the request in lparam, as HandleLine posts them.
void CommandMessage(uint32_t, uintptr_t id, intptr_t req) { ConsoleRun(long(req), int(id)); }

void TickTimer(uintptr_t) { Tick(); }

// The upstream throttle timers are the session engine's own.
void ThrottleTimer(uintptr_t id) { AsProc(plat::kMsgTimer, id, 0); }

}  // namespace

// Called once at start-up; several message numbers share one handler.
void RegisterHandlers() {
  SetMessageHandler(kMsgNntpListen, ServerMessage);
  SetMessageHandler(kMsgTlsListen, ServerMessage);
  SetMessageHandler(kMsgNntp, ServerMessage);
  SetMessageHandler(kMsgWebListen, WebMessage);
  SetMessageHandler(kMsgWeb, WebMessage);
  SetMessageHandler(kMsgSmtpListen, SmtpProc);
  SetMessageHandler(kMsgSmtp, SmtpProc);
  SetMessageHandler(kMsgUpstream, UpstreamMessage);
  SetMessageHandler(kMsgResolve, ResolveMessage);
  SetMessageHandler(kMsgResolve2, ResolveMessage);
  SetMessageHandler(kMsgIdent, IdentMessage);
  SetMessageHandler(kMsgRequest, RequestMessage);
  SetMessageHandler(kMsgRequest2, RequestMessage);
  SetMessageHandler(kMsgRequestResolve, RequestMessage);
  SetMessageHandler(kMsgRequestResolve2, RequestMessage);
  SetMessageHandler(kMsgConsoleListen, ConsoleMessage);
  SetMessageHandler(kMsgConsole, ConsoleMessage);
  SetMessageHandler(kMsgConsoleLine, ConsoleMessage);
  SetMessageHandler(kMsgSignal, OnSignal);
  SetMessageHandler(plat::kMsgCommand, CommandMessage);
  SetTimerHandler(kTimerTick, TickTimer);
  // Each slot from 1 to kMaxSlots has its own throttle timer, and every one is routed to the
  // session engine.
  for (int slot = 1; slot <= kMaxSlots; ++slot) SetTimerHandler(AsThrottleTimer(slot), ThrottleTimer);
}
