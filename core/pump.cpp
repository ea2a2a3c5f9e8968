/*
 * Dispatches the messages of the single thread. Each message taken from the platform queue goes to
 * the handler registered for its number, and timer messages go to the handler registered for their
 * id. An exception thrown by a handler is logged with the message's fields and ends only that
 * message. MessageTest, Pump and Run differ in whether and how long they wait. While gpflag or
 * boot_active is set, MessageTest and Pump answer operator commands through the busy-refusal
 * callback instead of running them.
 */
#include "core/pump.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>

#include "core/log.h"
#include "core/messages.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/events.h"

namespace {

std::map<uint32_t, MessageHandler> message_handlers;
BusyRefusal busy_refusal = nullptr;
std::map<uintptr_t, TimerHandler> timer_handlers;

// Socket-family numbers form the range kMsgNntpListen..kMsgResolve2; the tick number is left out
// so it is never traced as socket traffic.
bool IsSocketFamily(uint32_t msg) { return msg >= kMsgNntpListen && msg <= kMsgResolve2 && msg != kTimerTick; }

void Deliver(const plat::Message& m) {
  // Timer messages never reach message_handlers, and a timer id without a handler is dropped
  // silently because the false result is ignored.
  if (m.msg == plat::kMsgTimer) {
    RunTimerHandler(m.wparam);
    return;
  }
  if (sDsp && IsSocketFamily(m.msg))
    print("-----> WinSock-Msg: $%04lx, $%04lx, $%04lx, $%lx\r\n", 1UL, (unsigned long)m.msg, (unsigned long)m.wparam,
          (unsigned long)m.lparam);
  if (auto it = message_handlers.find(m.msg); it != message_handlers.end()) {
    it->second(m.msg, m.wparam, m.lparam);
    return;
  }
  // Of the numbers without a handler, only the range 1024..kMsgUserLimit is reported as unknown;
  // all others except quit are dropped silently.
  if (m.msg == plat::kMsgQuit)
    print("WM_QUIT received\r\n");
  else if (m.msg >= 1024 && m.msg <= kMsgUserLimit)
    eprint("^---! Unknown USER-message for my window ! (%ld=$%lx)\r\n", long(m.msg), (unsigned long)m.msg);
}

void ReportException(const char* head, bool busy, const plat::Message& m) {
  // catch (...) carries no code, so every report shows this fixed value.
  const unsigned long code = 0xE0000001UL;  // a C++ exception
  std::snprintf(lastformat2, sizeof lastformat2, "%s", lastformat);
  eprint("%s", head);
  if (busy)
    eprint("Exception occured in MsgTest-2: %d - operation aborted.\r\n", int(code));
  else
    eprint("Exception occured: $%08lx - operation aborted.\r\n", code);
  eprint("hWnd: %ld\r\n", 1L);
  eprint("msg: $%08lx\r\n", (unsigned long)m.msg);
  eprint("wParam: $%08lx\r\n", (unsigned long)m.wparam);
  eprint("lParam: $%08lx\r\n", (unsigned long)m.lparam);
  eprint("lastformat: (%s)\r\n", lastformat2);
}

// Handles one message; an exception ends the handling of that message only.
void Handle(const plat::Message& m, const char* head, bool busy) {
  try {
    Deliver(m);
  } catch (...) {
    ReportException(head, busy, m);
  }
}

// A command that arrives during a long operation is refused, not run.
bool RefusedWhileBusy(const plat::Message& m) {
  if (m.msg != plat::kMsgCommand) return false;
  if (busy_refusal) busy_refusal(long(m.lparam));
  return true;
}

}  // namespace

void SetMessageHandler(uint32_t msg, MessageHandler fn) {
  if (fn)
    message_handlers[msg] = fn;
  else
    message_handlers.erase(msg);
}
void SetBusyRefusal(BusyRefusal fn) { busy_refusal = fn; }

void SetTimerHandler(uintptr_t id, TimerHandler fn) {
  if (fn)
    timer_handlers[id] = fn;
  else
    timer_handlers.erase(id);
}

bool RunTimerHandler(uintptr_t id) {
  auto it = timer_handlers.find(id);
  if (it == timer_handlers.end()) return false;
  it->second(id);
  return true;
}

int MessageTest() {
  plat::Message m;
  if (!plat::GetMessage(m, false)) return 1;
  // Busy means a long operation runs (gpflag) or start-up has not finished (boot_active).
  bool busy = gpflag || boot_active;
  if (!busy) {
    Handle(m, "Exception Handler in MsgTest:\r\n", false);
    return 0;
  }
  if (RefusedWhileBusy(m)) return 0;
  Handle(m, "Exception Handler in MsgTest:\r\n", true);
  // An exit asked for during a long operation is recorded as gpflag 3; during start-up the flag is
  // left alone.
  if (!boot_active) {
    if (window_exitflag) gpflag = 3;
  }
  return 0;
}

int LoopTest() {
  // MessageTest returns 1 only when the queue is empty, so this loop drains every waiting message,
  // including those that handlers queue while it runs.
  while (MessageTest() == 0) {
  }
  return 0;
}

bool Pump(int ms) {
  plat::Message m;
  if (!plat::GetMessage(m, true, ms)) return false;
  // Re-queue would reorder; handle it here under the same rules as MessageTest.
  bool busy = gpflag || boot_active;
  if (busy && RefusedWhileBusy(m)) return true;
  Handle(m, busy ? "Exception Handler in MsgTest:\r\n" : "Exception Handler:\r\n", busy);
  return true;
}

void SleepWin(long ms) {
  // Example: 130 ms gives two rounds of draining the queue and sleeping 50 ms, then a 30 ms sleep
  // with no draining; under 50 ms no message is handled at all.
  for (; ms >= 50; ms -= 50) {
    LoopTest();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Run() {
  while (!window_exitflag) {
    plat::Message m;
    if (!plat::GetMessage(m, false)) {
      // The flush happens only when no message is waiting, and the 1 s wait afterwards makes sure
      // window_exitflag is checked again at least once a second.
      LogFlush();  // idle: make the log readable before sleeping
      if (!plat::GetMessage(m, true, 1000)) continue;
    }
    // Here quit ends the loop before any handler sees it, whereas MessageTest and Pump hand it to
    // Deliver.
    if (m.msg == plat::kMsgQuit) break;
    Handle(m, "Exception Handler:\r\n", false);
  }
}
