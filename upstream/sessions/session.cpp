// Placeholders until the download queue, header retrieval, peers and feeds
// are built: each reports success and changes nothing.
#include "upstream/sessions/session.h"

int LogoutAll() { return 0; }
void RequestHost(int) {}
void LoadMissingList() {}
void FeedDefaultStart() {}
void HeaderDownloadAll() {}
int SpecialJob() { return -1; }
void FeedArticle(const char*, const char*, const char*, FeedRoute) {}
