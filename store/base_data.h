// The data base of articles: large preallocated data files in the base
// folder that hold the articles of every group kept "in the base", one record
// after another. File formats are described at the top of base_data.cpp.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

extern long data_insert;                       // number of the current data file
extern int64_t data_actlen;                    // offset of the next record
extern int64_t data_maxlen;                    // size of the current data file
extern long base_filenumber, base_fileoffset;  // where the last article went
extern FILE* base_fp;                          // article opened by DataGetArticle
extern std::string base_fname;
extern long base_length;
extern long base_nrmin, base_nrmax;

int BaseInit();
void BaseShutdown();
// Appends the article in `file` (its overview line `xover`) to the data base
// and points its record there. `whole` is the article's text when the caller
// holds all of it already (empty: read from `file`). 0, or a negative code
// (see base_data.cpp).
int BaseNewArticle(const char* file, int group, long number, std::string_view msgid, std::string_view xover,
                   std::string_view whole = {});
// Opens the stored article of `msgid` for reading (mode 2 only): base_fp at
// its first byte, base_length its size; the caller reads and cclose()s.
// 0 open, 9 expired, 1 group file missing, -1 not in the index, -2 invalid
// record, -3 data file missing, -4 seek, -5/-6 no record at the offset.
int DataGetArticle(int mode, std::string_view msgid, std::string_view group);
void BaseGetNumbers();
// Size in bytes of a new data file (setting base_maxlen, 1..2000 MB).
int64_t BaseFileSize();
std::string DataFilePath(long number);
