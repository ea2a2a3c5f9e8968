// The dispatcher of the one thread: every message is handled here to
// completion, and long operations let waiting messages through with
// MessageTest between their steps.
#pragma once
#include <cstdint>

intptr_t WndProc(uint32_t msg, uintptr_t wparam, intptr_t lparam);
// Takes at most one waiting message and handles it; 1 when none was waiting.
int MessageTest();
// Handles messages until none is waiting.
int LoopTest();
// Waits `ms` milliseconds while handling messages.
void SleepWin(long ms);
// Waits up to `ms` for one message and handles it; false when none came.
bool WaitMessage(int ms);
// The message loop of the running server; returns when an exit is requested.
void MessageLoop();

// Slot status and state, shown in the socket list.
void SetMode(int slot, int state, const char* label);
void aSetMode(int slot, int state, const char* label);
void Status(int slot, const char* label, const char* text);

// The one-second tick.
void Tick();

// Window-less timers (plat::SetTimer with an id other than the tick's) are
// handed to the handler registered for their id.
using TimerHandler = void (*)(uintptr_t id);
void SetTimerHandler(uintptr_t id, TimerHandler fn);

// Timer ids of the subsystems.
enum : uintptr_t { kTimerRefused = 2001 };

// The blocking request connection: 0 connecting, 1 connected, 2 failed.
extern int connect_status;
extern int ConSocket;
