// Placeholders for subsystems that are not built yet. Each reports success
// and changes nothing; the subsystem's own definition replaces it here.
#include <cstdint>

#include "core/log.h"
#include "core/subsystems.h"

// Only logs whether an intensive or a normal verification was asked for (any non-zero value counts
// as intensive) and checks nothing.
void VerifyStart(int intensive) { print("Database verification (%s): nothing to verify yet.\r\n", intensive ? "intensive" : "normal"); }
// Each int placeholder in this file returns 0, except SpecialJob, so callers see a run that
// changed nothing.
int ExpireAll() { return 0; }
int RepairAll() { return 0; }
int CancelTreeExpire() { return 0; }
int HistoryExpire() { return 0; }

void WebMessage(uint32_t, uintptr_t, intptr_t) {}
void SmtpProc(uint32_t, uintptr_t, intptr_t) {}

// Returning 0 tells the dispatcher the message is not an upstream one, so no socket message is
// ever claimed here.
int AsProc(uint32_t, uintptr_t, intptr_t) { return 0; }
void AsTimeout(int) {}
void IdentDone(uintptr_t, intptr_t) {}
void CloseAllUpstream() {}
int LogoutAll() { return 0; }
void RequestHost(int) {}
void VerifyHostAsync(int) {}
void DownloadFromHost(int) {}
void QueueTimer() {}
void StopDownload() {}
void LoadMissingList() {}
void LoadUsenetHosts() {}
void XhdrAnalysis() {}
void XoverAnalysis() {}
void FeedDefaultStart() {}
void HeaderDownloadAll() {}
// Unlike every other int placeholder here, this returns -1 rather than 0.
int SpecialJob() { return -1; }

void TrafficLoad() {}
void TrafficSave() {}
void TrafficSecond() {}
void TrafficLoadHost(int) {}
void SchedulerLoad() {}
void SchedulerCall() {}
void AutoStart() {}

void ReaderWindowCreate() {}
int AutoPostRun() { return 0; }
int AutoDecodeRun() { return 0; }
int AutoBagRun() { return 0; }
int PictureSortRun() { return 0; }
void JpegTest() {}
// The parameters stay unnamed because nothing reads them, but each signature must match
// subsystems.h so the subsystem's own definition can take its place without touching callers.
void ReaderNewArticle(const char*, const char*, long) {}
void FeedArticle(const char*, const char*, const char*) {}
