// The host table and the slots emptied between tests of the upstream folder.
#pragma once
#include "conn/slots.h"
#include "upstream/sessions/hosts.h"

inline void ClearHostTable() {
  for (int h = 0; h <= kHostLimit; ++h) ResetHost(h), host[h].mode = kHostFree;
  MAXHOST = 1;
  acthost_anz = 0;
  ResetAllSockets();
}
