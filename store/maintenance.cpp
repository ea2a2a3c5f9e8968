// Placeholders until expire, repair and verify are built: each reports
// success and changes nothing.
#include "store/maintenance.h"

#include "core/log.h"

void VerifyStart(int intensive) {
  print("Database verification (%s): nothing to verify yet.\r\n", intensive ? "intensive" : "normal");
}
int ExpireAll() { return 0; }
int RepairAll() { return 0; }
int CancelTreeExpire() { return 0; }
int HistoryExpire() { return 0; }
