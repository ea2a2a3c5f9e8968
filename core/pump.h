// The message pump of the one thread: every message is handed to the handler
// its owner registered for its number and handled to completion; long
// operations let waiting messages through with MessageTest between their
// steps. Timer messages go to the handler registered for the timer's id.
#pragma once
#include <cstdint>

// The handler of a message number (a socket family, the console, signals,
// operator commands). A number without one is logged as unknown.
using MessageHandler = void (*)(uint32_t msg, uintptr_t wparam, intptr_t lparam);
void SetMessageHandler(uint32_t msg, MessageHandler fn);
// Answers an operator command that arrives while a long operation runs
// (request id); the command is not run.
using BusyRefusal = void (*)(long req);
void SetBusyRefusal(BusyRefusal fn);

// Takes at most one waiting message and handles it; 1 when none was waiting.
int MessageTest();
// Handles messages until none is waiting.
int LoopTest();
// Waits `ms` milliseconds while handling messages.
void SleepWin(long ms);
// Waits up to `ms` for one message and handles it; false when none came.
bool Pump(int ms);
// The message loop of the running server; returns when an exit is requested.
void Run();

// Window-less timers (plat::SetTimer with an id other than the tick's) are
// handed to the handler registered for their id.
using TimerHandler = void (*)(uintptr_t id);
void SetTimerHandler(uintptr_t id, TimerHandler fn);
// The handler registered for timer `id`; false when none.
bool RunTimerHandler(uintptr_t id);

// Timer ids of the subsystems.
enum : uintptr_t { kTimerRefused = 2001 };
