// yEnc decoding (single part and multipart) from the line reader to an open
// output file, and yEnc encoding of one block of a file.
#pragma once
#include <cstdio>

struct DecodeState;

// Decodes yEnc data from `in` through the line reader of `st`, positioned
// after a "=ybegin" line whose line=, size= and part= values (part 0 for a
// single part) the caller parsed.
// 0: keep the output (markers in st.attname tell of size or CRC mismatches);
// 1 structure error or end of input, 2 missing =ypart attribute or an escape
// at a line end, 3 and 4 write errors, 6 part size mismatch, 7 more data than
// size, 101 end of input while a further part was expected.
int yDecode(DecodeState& st, FILE* out, FILE* in, long line, long size, int part);

// Encodes `size` bytes read from `in` to `out` as one yEnc block named `name`;
// `part` 0 is a single-part post, else part `part` of `parts` of a file of
// `filesize` bytes. 0, or 1 on a read or write error.
int yEncode(FILE* out, const char* name, FILE* in, long size, int part, int parts, long filesize);

// The =ypart range of the part most recently encoded (1-based, inclusive).
extern long ye_begin;
extern long ye_end;
