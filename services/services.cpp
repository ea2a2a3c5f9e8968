// Placeholders until the services are built: each changes nothing.
#include "services/services.h"

void WebMessage(uint32_t, uintptr_t, intptr_t) {}
void SmtpProc(uint32_t, uintptr_t, intptr_t) {}
void SchedulerLoad() {}
void SchedulerCall() {}
void AutoStart() {}
