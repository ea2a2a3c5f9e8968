// The operator console: commands typed on standard input (when it is a
// terminal) or sent over the Unix socket "console.sock" in the data folder
// (mode 0600) by orvalt-ctl. A client that sends the line "interactive"
// first also receives the log window's text and can answer questions.
#pragma once
#include <cstdint>
#include <string>

#include "core/log.h"

bool ConsoleStart();
void ConsoleStop();
void ConsoleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
bool ConsoleInteractive();
// Text to every interactive console and to the client of the running command.
void ConsoleBroadcast(const char* fmt, ...) ORVALT_PRINTF(1, 2);
// The command of request `req` finished: one-shot clients are closed.
void ConsoleCommandDone(long req);
// Refuses request `req` because a long operation runs.
void ConsoleRefuseBusy(long req);
// Sends text to the client of request `req` only.
void ConsoleReplyTo(long req, const std::string& text);
// Runs command `id` of request `req` (from the dispatcher).
void ConsoleRun(long req, int id);
