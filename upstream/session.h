// The upstream session engine, downloads, peers and feeds: the entry points
// the dispatcher, the tick, start-up and the operator commands call.
#pragma once
#include <cstdint>

int AsProc(uint32_t msg, uintptr_t wparam, intptr_t lparam);  // 0: not ours
void AsTimeout(int slot);
void IdentDone(uintptr_t wparam, intptr_t lparam);
void CloseAllUpstream();
int LogoutAll();             // 0 when every peer was logged out
void RequestHost(int kind);  // log in at the community's root
void VerifyHostAsync(int host);
void DownloadFromHost(int host);
void QueueTimer();
void StopDownload();
void LoadMissingList();
void XhdrAnalysis();
void XoverAnalysis();
void FeedDefaultStart();
void HeaderDownloadAll();
int SpecialJob();  // the synchronous download of a settings-file start
// Hands a stored or posted article to the outgoing feeds.
void FeedArticle(const char* group, const char* source, const char* msgid);
