// The dispatcher of the one thread: every message goes from the pump to the
// part of the program that owns its message number.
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
#include "core/settings.h"
#include "platform/events.h"
#include "server/listen.h"
#include "services/services.h"
#include "upstream/request.h"
#include "upstream/session.h"

namespace {

bool IsSocketFamily(uint32_t msg) { return msg >= kMsgNntpListen && msg <= kMsgResolve2 && msg != kTimerTick; }

void OnSignal(int sig) {
  if (window_exitflag) {
    // A second request while exiting ends without further waiting.
    if (sig == SIGINT || sig == SIGTERM) window_exitflag = window_exitflag == 2 ? 2 : 1;
    return;
  }
  print("Signal %d received: orderly exit.\r\n", sig);
  LoggingWrite();
  CloseAllUpstream();
  ExitNow();
}

}  // namespace

intptr_t Dispatch(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case kMsgSmtpListen:
    case kMsgSmtp:
      SmtpProc(msg, wparam, lparam);
      return 0;
    case kMsgUpstream:
      if (AsProc(msg, wparam, lparam) == 0) {
        eprint("AsProc reject WinSock-Msg: $%04lx, $%04lx, $%04lx, $%lx\r\n", 1UL, (unsigned long)msg,
               (unsigned long)wparam, (unsigned long)lparam);
        ServerMessage(kMsgNntp, wparam, lparam);
      }
      return 0;
    case kMsgResolve:
    case kMsgResolve2:
      return AsProc(msg, wparam, lparam);
    default:
      break;
  }
  if (sDsp && IsSocketFamily(msg))
    print("-----> WinSock-Msg: $%04lx, $%04lx, $%04lx, $%lx\r\n", 1UL, (unsigned long)msg, (unsigned long)wparam,
          (unsigned long)lparam);
  switch (msg) {
    case kMsgNntpListen:
    case kMsgNntp:
      ServerMessage(msg, wparam, lparam);
      return 0;
    case kMsgWebListen:
    case kMsgWeb:
      WebMessage(msg, wparam, lparam);
      return 0;
    case kMsgIdent:
      IdentDone(wparam, lparam);
      return 0;
    case kMsgRequest:
    case kMsgRequest2:
      RequestMessage(msg, wparam, lparam);
      return 0;
    case kMsgConsoleListen:
    case kMsgConsole:
    case kMsgConsoleLine:
      ConsoleMessage(msg, wparam, lparam);
      return 0;
    case kMsgSignal:
      OnSignal(int(wparam));
      return 0;
    case plat::kMsgTimer:
      if (wparam == kTimerTick) {
        Tick();
      } else {
        RunTimerHandler(wparam);
      }
      return 0;
    case plat::kMsgCommand:
      ConsoleRun(long(lparam), int(wparam));
      return 0;
    case plat::kMsgQuit:
      print("WM_QUIT received\r\n");
      return 0;
    default:
      break;
  }
  if (msg >= 1024 && msg <= kMsgUserLimit)
    eprint("^---! Unknown USER-message for my window ! (%ld=$%lx)\r\n", long(msg), (unsigned long)msg);
  return 0;
}

