// The built-in reader and the automatic posting of files.
#pragma once

void ReaderWindowCreate();
int AutoPostRun();
// A new article was stored in `group` (the reader refreshes its list).
void ReaderNewArticle(const char* group, const char* msgid, long number);
