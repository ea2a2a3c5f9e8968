// The dispatcher, the message pump and the one-second tick.
#include "core/wndproc.h"

#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <map>
#include <thread>

#include "core/commands.h"
#include "core/console.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/subsystems.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "server/slots.h"
#include "upstream/hosts.h"

int connect_status = 0;
int ConSocket = -1;

namespace {
std::map<uintptr_t, TimerHandler> timer_handlers;
}  // namespace

void SetTimerHandler(uintptr_t id, TimerHandler fn) {
  if (fn)
    timer_handlers[id] = fn;
  else
    timer_handlers.erase(id);
}

namespace {

const char* EventName(uint32_t ev) {
  switch (ev) {
    case plat::kRead: return "(FD_READ)";
    case plat::kWrite: return "(FD_WRITE)";
    case plat::kClose: return "(FD_CLOSE)";
    case plat::kConnect: return "(FD_CONNECT)";
    case plat::kAccept: return "(FD_ACCEPT)";
  }
  return "";
}

bool IsSocketFamily(uint32_t msg) { return msg >= kMsgNntpListen && msg <= kMsgResolve2 && msg != kTimerTick; }

void RequestConnection(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  int sock = int(wparam);
  int err = plat::SelectError(lparam);
  uint32_t ev = plat::SelectEvent(lparam);
  if (msg == kMsgRequest) {
    if (sock != ConSocket) return;
    if (err) {
      eprint("ErrorMsg from ConnectSocket (WSAGETSELECTERROR): $%lx (%ld)!\r\n", long(err), long(err));
      connect_status = 2;
      return;
    }
    if (sDsp) print("-> Message from Connect (%d) coming in %s", sock, EventName(ev));
    if (ev != plat::kConnect) return;
    connect_status = 1;
    if (aDsp) print("ConnectHost is ok.\r\n");
    if (int e = plat::Select(sock, kMsgRequest2, plat::kClose); e != 0) {
      eprint("RequestConnect: WSAAsyncSelect-OFF failed (%ld)!\r\n", long(e));
      connect_status = 2;
    }
    return;
  }
  if (err && err != 10053)
    eprint("Socket Disconnected (WSAGETSELECTERROR): $%lx (%ld)!\r\n", long(err), long(err));
  else if (!err && sDsp)
    print("-> Message from DisConnect (%d) coming in %s", sock, EventName(ev));
}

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

void ReportException(const char* head, bool busy, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  const unsigned long code = 0xE0000001UL;  // a C++ exception
  std::snprintf(lastformat2, sizeof lastformat2, "%s", lastformat);
  eprint("%s", head);
  if (busy)
    eprint("Exception occured in MsgTest-2: %d - operation aborted.\r\n", int(code));
  else
    eprint("Exception occured: $%08lx - operation aborted.\r\n", code);
  eprint("hWnd: %ld\r\n", 1L);
  eprint("msg: $%08lx\r\n", (unsigned long)msg);
  eprint("wParam: $%08lx\r\n", (unsigned long)wparam);
  eprint("lParam: $%08lx\r\n", (unsigned long)lparam);
  eprint("lastformat: (%s)\r\n", lastformat2);
}

// Handles one message; an exception ends the handling of that message only.
void Dispatch(const plat::Message& m, const char* head, bool busy) {
  try {
    WndProc(m.msg, m.wparam, m.lparam);
  } catch (const std::exception&) {
    ReportException(head, busy, m.msg, m.wparam, m.lparam);
  } catch (...) {
    ReportException(head, busy, m.msg, m.wparam, m.lparam);
  }
}

// ---- slot timers ----

void CloseInactive(int s) {
  if (sMode[s] == kSlotUpstream) {
    AsTimeout(s);
    return;
  }
  if (aDsp) print("Inactivity on socket(%d) [Mode: %d]--> Close socket\r\n", sId[s], sMode[s]);
  if (sMode[s] == kSlotPosting && sFile[s]) {
    eprint("(%d) [#%d] Timeout! Closing the active PostFile (%s)!\r\n", s, sId[s], sBuffer[s].c_str());
    PostingAbort(s);
    sMode[s] = kSlotReady;
    sTimer[s] = 0;
    PostCounter(-1);
  } else if (sMode[s] == kSlotMail3) {
    eprint("(%d) [#%d] Timeout! Closing the active Mail-PostFile !\r\n", s, sId[s]);
    PostingAbort(s);
    sMode[s] = kSlotMail2;
    sTimer[s] = 0;
  } else if (sMode[s] == kSlotSendPaced || sMode[s] == kSlotSendBlocked) {
    eprint("(%d) [#%d] Timeout - Closing the active article sending !\r\n", s, sId[s]);
    if (sFile[s]) {
      cclose(sFile[s]);
      sFile[s] = nullptr;
      --open_files;
    }
    sBuffer[s].clear();
  }
  RemoveHostReader(s);
  if (plat::CloseSocket(sId[s]) != 0) eprint("(%d) [#%d] WinSock-Error in closesocket: %d!\r\n", s, sId[s], errno);
  Status(s, "Inactivity: ", "Socked closed.");
  int sock = sId[s];
  sId[s] = -1;
  FreeSocket(s);
  if (sDsp) print("(%d) [#%d] Client Socket closed.\r\n", s, sock);
}

void ClosingTimeout(int s) {
  if (sDsp) print("Quit-Timeout: Closing Socket (%d)(%d)\r\n", s, sId[s]);
  RemoveHostReader(s);
  plat::SetLingerZero(sId[s]);
  if (aDsp) print("Shutdown connection...");
  if (::shutdown(sId[s], SHUT_RDWR) != 0 && errno != ENOTCONN)
    eprint("Error in shutdown socket # %d - %d: (code:%d)\r\n", s, sId[s], plat::WsaError(errno));
  else if (aDsp)
    print("done\r\n");
  if (plat::CloseSocket(sId[s]) != 0) eprint("! WinSock-Error in closesocket: %d (code:%d)!\r\n", sId[s], errno);
  Status(s, "Quit-Timeout:", "Socked closed normally.");
  int sock = sId[s];
  sId[s] = -1;
  FreeSocket(s);
  if (sDsp) print("Client Socket (%d)(%ld) closed.\r\n", s, long(sock));
}

void PacingTimeout(int s) {
  switch (sMode[s]) {
    case kSlotSendPaced:
      if (tDsp) {
        print("<s%d:%ld-b>", s, sLength[s]);
        print("\r\n----> Timer for SendingSocket (%d) timed out.\r\n", s);
      }
      Status(s, "Send Article:", (std::to_string(sLength[s]) + " bytes").c_str());
      ServerPacedWrite(s);
      break;
    case kSlotXover:
      ServerPacedWrite(s);
      break;
    case kSlotPosting:
      if (tDsp) print("\r\n----> Timer for ReceivingSocket (%d) timed out.\r\n", s);
      sFlag[s] = 0;
      ServerPacedRead(s);
      break;
    case kSlotClosing:
    case kSlotClosingPeer:
      ClosingTimeout(s);
      break;
    default:
      eprint("!Illegal (unknown) mode of timer(%d): %d!\r\n", s, sMode[s]);
  }
}

// Every slot 1..100: upstream sessions can sit above sMax.
void SlotTimers() {
  dl_active = 0;
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (sUse[s] < 1) continue;
    if (sDownload[s]) {
      ++dl_active;
      sDownload[s] = 0;
    }
    if (sTimerAct[s] != 0) {
      --sTimerAct[s];
      ++main_updflag;
      if (tDsp) print("<a%d:%d>", s, sTimerAct[s]);
      if (sTimerAct[s] <= 0) {
        sTimerAct[s] = 0;
        CloseInactive(s);
        continue;
      }
    }
    if (sMode[s] == kSlotSendBlocked || sTimer[s] == 0) continue;
    --sTimer[s];
    ++main_updflag;
    if (sTimer[s] > 0) {
      if (tDsp) print("<s%d:%lds>", s, long(sTimer[s]));
      continue;
    }
    sTimer[s] = 0;
    PacingTimeout(s);
  }
}

// Host timers; returns true when the tick must end (one start per tick).
bool HostTimers() {
  if (disable_auto) return false;
  main_updflag = 0;
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree || h.timer == 0) continue;
    if (h.mode == kHostWatch && verify_running) continue;
    --h.timer;
    ++main_updflag;
    if (h.timer > 0) {
      if (tDsp) print("<h%d:%ld-s>", n, h.timer);
      continue;
    }
    if (tDsp) print("----> Timer for Host (%d) timed out.\r\n", n);
    --host_timers_running;
    if (h.mode == kHostWatch) {
      if (verify_running) {
        h.timer = n;
        ++host_timers_running;
      } else if (!h.disable) {
        VerifyHostAsync(n);
        h.timer = vfyTimer2;
        ++host_timers_running;
        return true;
      }
      continue;
    }
    if (stop_sucking) {
      if (tDsp) print("Timer: Download stopped or scheduler off ... suspended to %d seconds\r\n", n);
      h.timer = n;
      ++host_timers_running;
    } else if (flag_suck_active > 0 || flag_xover_active || xov_refresh > 0) {
      if (tDsp) print("Timer: Other job active... suspended to %d seconds\r\n", n);
      h.timer = n;
      ++host_timers_running;
    } else {
      DownloadFromHost(n);
      return true;
    }
  }
  return false;
}

}  // namespace

void Tick() {
  ++tick_count;
  if (online_detect) GetHostID(true);
  TrafficSecond();
  if (hwDlg) return;

  if (!disable_auto && !no_auto && fa_mode && fa_active) {
    --fa_timer;
    ++fa_timeout;
    if (tDsp) print("(a:%ld)", fa_timer);
    if (fa_timer <= 0) AutoStart();
  }

  if (!xhdr_analysis_running && !xover_analysis_running) {
    if (timer_xhdr > 0 && !server_busy) {
      if (tDsp) print("Starting XHDR analysis...\r\n");
      xhdr_analysis_running = 1;
      XhdrAnalysis();
      xhdr_analysis_running = 0;
    }
    if (!server_busy && timer_xover >= 1 && !xover_analysis_running && flag_xover_active == 0) {
      if (tDsp) print("Starting XOVER analysis...\r\n");
      flag_xover_active |= 256;
      xover_analysis_running = 1;
      XoverAnalysis();
      xover_analysis_running = 0;
      flag_xover_active &= ~256;
    }
  }

  if (HostTimers()) return;
  SlotTimers();

  if (schedule_anz > 0 && xov_refresh == 0) SchedulerCall();

  if (main_updflag && ++main_updctr >= main_updsec) main_updctr = 0;  // the status display redraws here

  if (feed_default >= 1 && feed_defanz >= 1 && feed_automatic >= 1) {
    if (!feed_running) {
      FeedDefaultStart();
    } else {
      if (iDsp) print("AutoFeed: Default Feed already active.\r\n");
      feed_defanz = 0;
    }
  }
  QueueTimer();
}

intptr_t WndProc(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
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
      RequestConnection(msg, wparam, lparam);
      return 0;
    case kMsgConsoleListen:
    case kMsgConsole:
    case 1104:
      ConsoleMessage(msg, wparam, lparam);
      return 0;
    case kMsgSignal:
      OnSignal(int(wparam));
      return 0;
    case plat::kMsgTimer:
      if (wparam == kTimerTick) {
        Tick();
      } else if (auto it = timer_handlers.find(wparam); it != timer_handlers.end()) {
        it->second(wparam);
      }
      return 0;
    case plat::kMsgCommand:
      ConsoleRun(long(lparam), int(wparam));
      return 0;
    case kWmClose:
    case kWmQueryEndSession:
      if (RequestShutdown() == 0) {
        LoggingWrite();
        ExitNow();
        return 1;
      }
      return 0;
    case kWmDestroy:
      print("WM_DESTROY received\r\n");
      return 0;
    case plat::kMsgQuit:
      print("WM_QUIT received\r\n");
      return 0;
    case kWmEndSession:
      print("WM_SESSION received\r\n");
      return 0;
    case kWmNcDestroy:
      print("WM_NCDESTROY received\r\n");
      return 0;
    default:
      break;
  }
  if (msg >= 1024 && msg <= kMsgUserLimit)
    eprint("^---! Unknown USER-message for my window ! (%ld=$%lx)\r\n", long(msg), (unsigned long)msg);
  return 0;
}

int MessageTest() {
  plat::Message m;
  if (!plat::GetMessage(m, false)) return 1;
  bool busy = gpflag || boot_active;
  if (!busy) {
    Dispatch(m, "Exception Handler in MsgTest:\r\n", false);
    return 0;
  }
  if (m.msg == plat::kMsgCommand) {
    // The operator cannot start a second operation meanwhile.
    ConsoleReplyTo(long(m.lparam), "\aBusy: a long operation is running. Command refused.\r\n");
    ConsoleCommandDone(long(m.lparam));
    return 0;
  }
  Dispatch(m, "Exception Handler in MsgTest:\r\n", true);
  if (!boot_active) {
    if (dlg_endflag) gpflag = 2;
    if (window_exitflag) gpflag = 3;
  }
  return 0;
}

int LoopTest() {
  while (MessageTest() == 0) {
  }
  return 0;
}

bool WaitMessage(int ms) {
  plat::Message m;
  if (!plat::GetMessage(m, true, ms)) return false;
  // Re-queue would reorder; handle it here under the same rules as MessageTest.
  bool busy = gpflag || boot_active;
  if (busy && m.msg == plat::kMsgCommand) {
    ConsoleReplyTo(long(m.lparam), "\aBusy: a long operation is running. Command refused.\r\n");
    ConsoleCommandDone(long(m.lparam));
    return true;
  }
  Dispatch(m, busy ? "Exception Handler in MsgTest:\r\n" : "Exception Handler:\r\n", busy);
  return true;
}

void SleepWin(long ms) {
  for (; ms >= 50; ms -= 50) {
    LoopTest();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void MessageLoop() {
  while (!window_exitflag) {
    plat::Message m;
    if (!plat::GetMessage(m, false)) {
      LogFlush();  // idle: make the log readable before sleeping
      if (!plat::GetMessage(m, true, 1000)) continue;
    }
    if (m.msg == plat::kMsgQuit) break;
    Dispatch(m, "Exception Handler:\r\n", false);
  }
}

void SetMode(int slot, int state, const char* label) {
  if (slot < 1 || slot > kMaxSlots) return;
  sMode[slot] = state;
  if (label) Status(slot, label, "");
}

void aSetMode(int slot, int state, const char* label) {
  if (slot < 1 || slot > kMaxSlots) return;
  asMode[slot] = state;
  if (label) Status(slot, label, "");
}

void Status(int slot, const char* label, const char* text) {
  if (slot < 1 || slot > kMaxSlots) return;
  std::string l(label ? label : ""), t(text ? text : "");
  if (l.size() > 1000) l.resize(1000);
  if (t.size() > 1000) t.resize(1000);
  if (size_t p = l.rfind('\n'); p != std::string::npos) l.erase(p, 1);
  if (size_t p = t.rfind('\r'); p != std::string::npos) t.erase(p, 1);
  std::string s = l + t;
  if (s.size() > 250) s.resize(250);
  sStatus[slot] = s;
}
