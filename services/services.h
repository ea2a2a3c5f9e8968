// The auxiliary services: the scheduler and the automatic cycle, the mail
// acceptor and the web pages.
#pragma once
#include <cstdint>

void WebMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
void SmtpProc(uint32_t msg, uintptr_t wparam, intptr_t lparam);
void SchedulerLoad();
void SchedulerCall();
void AutoStart();  // one step of the automatic cycle
