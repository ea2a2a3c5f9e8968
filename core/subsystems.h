// Entry points that start-up, shutdown, the dispatcher and the tick call in
// the other subsystems. Each is defined by its subsystem; those not built yet
// have a placeholder in core/pending.cpp that does nothing and reports success.
#pragma once
#include <cstdint>

// Store
int GroupListLoad();          // load the group table
void GroupDataWriteAll();     // write every group's data
int BaseInit();               // open the article base
void BaseShutdown();
void VerifyStart(int intensive);  // database verification (1: intensive test)
int ExpireAll();              // expire every group (operator command)
int RepairAll();              // repair every group (operator command)
int CancelTreeExpire();
int HistoryExpire();

// NNTP server side
int StartServer();            // 0 when the listeners started
void StopServer();
// Socket messages of the NNTP, web and mail families.
void ServerMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
void WebMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
void SmtpProc(uint32_t msg, uintptr_t wparam, intptr_t lparam);
// A paced slot's timer expired: continue as if the socket had reported.
void ServerPacedWrite(int slot);
void ServerPacedRead(int slot);
// A posting or mail being received on an inactive slot is dropped.
void PostingAbort(int slot);
void RemoveHostReader(int slot);
void PostCounter(int delta);

// Upstream
int AsProc(uint32_t msg, uintptr_t wparam, intptr_t lparam);  // 0: not ours
void AsTimeout(int slot);
void IdentDone(uintptr_t wparam, intptr_t lparam);
void CloseAllUpstream();
int LogoutAll();              // 0 when every peer was logged out
void RequestHost(int kind);   // log in at the community's root
void VerifyHostAsync(int host);
void DownloadFromHost(int host);
void QueueTimer();
void StopDownload();
void LoadMissingList();
void LoadUsenetHosts();
void XhdrAnalysis();
void XoverAnalysis();
void FeedDefaultStart();
void HeaderDownloadAll();
int SpecialJob();             // the synchronous download of a settings-file start

// Services
void TrafficLoad();
void TrafficSave();
void TrafficSecond();
void TrafficLoadHost(int host);
void SchedulerLoad();
void SchedulerCall();
void AutoStart();             // one step of the automatic cycle

// Reader, decoding, pictures
// A new article was stored in `group` (the reader refreshes its list).
void ReaderNewArticle(const char* group, const char* msgid, long number);
// Hands a stored or posted article to the outgoing feeds.
void FeedArticle(const char* group, const char* source, const char* msgid);
void ReaderWindowCreate();
int AutoPostRun();
int AutoDecodeRun();
int AutoBagRun();
int PictureSortRun();
void JpegTest();
