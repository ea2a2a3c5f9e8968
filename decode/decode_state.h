// DecodeState: the record of one attachment decode (the line reader with its
// read-ahead, the CRC-32 accumulator, the clean copy being built, the name of
// the file being decoded and the results of the yEnc decoder). The decoder's
// functions work on the record they are given; the read-ahead buffer is
// shared, so one decode runs at a time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// --- CRC-32 ---
struct CrcSum {
  uint32_t crc_val = 0xFFFFFFFFu;  // running CRC-32 register
  int32_t crc_anz = 0;             // bytes fed
  void Add(uint8_t byte);
  // Feeds a whole buffer (same result as Add per byte, through the kernels).
  void AddBlock(const void* data, size_t len);
  uint32_t Value() const { return crc_val ^ 0xFFFFFFFFu; }
};

// The clean copy of an article: its lines as read, with each attachment
// replaced by marker lines. The caller gives its capacity.
struct CleanCopy {
  explicit CleanCopy(size_t capacity) : max(capacity) { text.reserve(capacity); }
  std::string text;
  size_t max;        // an append that would reach it is refused
  int lastlen = 0;   // length of the last piece appended
  int overflow = 0;  // appends refused because the copy was full
  // Appends if it fits; else counts an overflow.
  void Add(const char* piece, int length);
};

// Input handed over in blocks instead of a file: Pull gives at most `room`
// bytes, waiting for them if none are there yet; 0 only at the end. While a source
// is attached, the reader functions read it when called with a null file.
class ReaderSource {
 public:
  virtual size_t Pull(char* dst, size_t room) = 0;

 protected:
  ~ReaderSource() = default;
};

// The read-ahead of the stream attached to the line reader.
struct ReadAhead {
  FILE* file = nullptr;
  ReaderSource* source = nullptr;
  size_t pos = 0, end = 0;  // what is held in the shared buffer
  bool eof = false;
};

struct DecodeState {
  CrcSum crc;
  int32_t ad_length = 0;       // input bytes the line reader may still read
  int ad_cleanmode = 0;        // 0 no clean copy, 1 append lines, 2 inside an attachment
  CleanCopy* clean = nullptr;  // the clean copy being built, or none
  char attname[260] = {};      // base name of the file being decoded
  char attext[260] = {};       // its extension, with the dot
  uint32_t ad_reslen = 0;      // last good yEnc decode: bytes written
  uint32_t ad_rescrc = 0;      //   and its final CRC
  uint32_t ad_resfilecrc = 0;  // CRC of all parts of the last multipart decode
  int ad_manual = 0;           // 0 background, 1 joined message, 2 message shown
  int ad_automatic = 0;        // the download engine decodes
  ReadAhead ra;
};

// --- helpers ---
// Hexadecimal digits from the start of `text` up to the first other
// character; 0xFFFFFFFF for a null text.
uint32_t hex_to_ulong(const char* text);

// Reads one line of at most size-1 bytes, counting it against ad_length and
// copying it to the clean copy in mode 1; strips LF and a CR before it.
// Returns `buffer`, or nullptr at the end of the allowed input.
char* ad_fgetscr(DecodeState& st, char* buffer, int size, FILE* file);
// The same, returning the length of the stripped line (the line may hold NUL
// bytes) or -1 at the end.
int ad_fgetscr_n(DecodeState& st, char* buffer, int size, FILE* file);
// While attached, lines of `file` are read through a read-ahead buffer (at
// most ad_length bytes ahead); detaching puts unread bytes back.
void AdReaderAttach(DecodeState& st, FILE* file);
void AdReaderDetach(DecodeState& st);
void AdReaderAttach(DecodeState& st, ReaderSource& source);
// The bytes held for `file` (at least `want` when the input has them);
// nullptr when `file` is not attached. AdReaderConsume takes n of them as
// read (counted against ad_length, nothing copied to the clean copy).
const char* AdReaderPeek(DecodeState& st, FILE* file, size_t want, size_t* len);
void AdReaderConsume(DecodeState& st, size_t n);
// Appends to the clean copy, when one is built.
void CleanAdd(DecodeState& st, const char* text, int length);
// Logs an illegal character with its prefix.
void Ichar(const char* prefix, int character);
// Appends a marker text to attname, cut at its capacity.
void AttnameAppend(DecodeState& st, const char* marker);
