// Tracked memory blocks and files: every subsystem allocates texts hung on its
// tables and opens its files through these calls, so the status display can
// show what is held and leaks show up as growing counters.
#pragma once
#include <cstddef>
#include <cstdio>

void InitFiles();
void InitMemory();

void* cmalloc(size_t size);
char* cstrdup(const char* text);
void cfree(void* block);
void free2(void* block, const char* caller);

FILE* copen(const char* name, const char* mode);
FILE* copen2(FILE* stream, const char* name);
int cclose(FILE* stream);
void cshow();

// Number of tracked files and blocks, for status output.
int TrackedFileCount();

extern long malsum;     // blocks allocated and not yet freed
extern long malzero;    // malsum when start-up completed
extern int c_anz;       // highest tracked file entry in use
extern int open_files;  // article files held open for connections
