// Placeholders until the reader is built.
#include "reader/reader.h"

void ReaderWindowCreate() {}
int AutoPostRun() { return 0; }
void ReaderNewArticle(const char*, const char*, long) {}
