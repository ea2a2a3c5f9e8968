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

int BaseInit();
void BaseShutdown();
// Appends the article in `file` (its overview line `xover`) to the data base
// and points its record there. `whole` is the article's text when the caller
// holds all of it already (empty: read from `file`). 0, or a negative code
// (see base_data.cpp).
int BaseNewArticle(const char* file, int group, long number, std::string_view msgid, std::string_view xover,
                   std::string_view whole = {});
// An article DataGetArticle opened: `base_fp` stands at its first byte and
// the article is the next `base_length` bytes of `base_fname`.
struct BaseArticle {
  FILE* base_fp = nullptr;
  std::string base_fname;
  long base_length = 0;
};
// Opens the stored article of `msgid` for reading (mode 2 only) into `out`;
// the caller reads and cclose()s out.base_fp.
// 0 open, 9 expired, 1 group file missing, -1 not in the index, -2 invalid
// record, -3 data file missing, -4 seek, -5/-6 no record at the offset.
int DataGetArticle(int mode, std::string_view msgid, std::string_view group, BaseArticle& out);
// The lowest and highest data file number in the base folder (1 and 0 when
// there is none).
void BaseGetNumbers(long& base_nrmin, long& base_nrmax);
// Size in bytes of a new data file (setting base_maxlen, 1..2000 MB).
int64_t BaseFileSize();
std::string DataFilePath(long number);
