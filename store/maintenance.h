// Whole-store maintenance started by the operator or by start-up: expire,
// repair, the database verification and the expiry of the keyed files.
#pragma once

void VerifyStart(int intensive);  // database verification (1: intensive test)
int ExpireAll();                  // expire every group
int RepairAll();                  // repair every group
int CancelTreeExpire();
int HistoryExpire();
