// DecodeState: the process-wide record of the attachment decoder (one decode
// at a time), the CRC-32 accumulator, the UU and base64 tables, and the line
// reader every decoder reads through (with the clean copy of the message).
#pragma once
#include <cstdint>
#include <cstdio>

// --- DecodeState ---
extern uint32_t crc_val;        // running CRC-32 register
extern int32_t crc_anz;         // bytes fed since CrcInit
extern uint8_t dec_table[256];  // character -> 6-bit value; 127 = illegal
extern int32_t ad_length;       // input bytes the line reader may still read
extern int ad_cleanmode;        // 0 no clean copy, 1 append lines, 2 inside an attachment
extern char* ad_cleanbuf;       // the clean copy (allocated by the caller)
extern char* ad_cleanptr;       // its write position
extern int32_t ad_cleanlen;     // bytes used
extern int32_t ad_cleanmax;     // capacity
extern int ad_cleanlastlen;     // length of the last piece appended
extern int ad_cleanoverflow;    // appends refused because the buffer was full
extern char attname[260];       // base name of the file being decoded
extern char attext[260];        // its extension, with the dot
extern uint32_t ad_reslen;      // last good yEnc decode: bytes written
extern uint32_t ad_rescrc;      //   and its final CRC
extern uint32_t ad_resfilecrc;  // CRC of all parts of the last multipart decode
extern int ad_manual;           // 0 background, 1 joined message, 2 message shown
extern int ad_automatic;        // set while the download engine decodes

// --- CRC-32 ---
void CrcInit();
void CrcAdd(uint8_t byte);
// Feeds a whole buffer (same result as CrcAdd per byte, through the kernels).
void CrcAddBlock(const void* data, size_t len);
inline uint32_t CrcValue() { return crc_val ^ 0xFFFFFFFFu; }

// --- tables and helpers ---
void MimeTable();
void UuTable();
// Hexadecimal digits from the start of `text` up to the first other
// character; 0xFFFFFFFF for a null text.
uint32_t hex_to_ulong(const char* text);

// Reads one line of at most size-1 bytes, counting it against ad_length and
// copying it to the clean copy in mode 1; strips LF and a CR before it.
// Returns `buffer`, or nullptr at the end of the allowed input.
char* ad_fgetscr(char* buffer, int size, FILE* file);
// The same, returning the length of the stripped line (the line may hold NUL
// bytes) or -1 at the end.
int ad_fgetscr_n(char* buffer, int size, FILE* file);
// While attached, lines of `file` are read through a read-ahead buffer (at
// most ad_length bytes ahead); detaching puts unread bytes back.
void AdReaderAttach(FILE* file);
void AdReaderDetach();
// Input handed over in blocks instead of a file: Pull gives at most `room`
// bytes, waiting for them if none are there yet; 0 only at the end. While a source
// is attached, the reader functions read it when called with a null file.
class ReaderSource {
 public:
  virtual size_t Pull(char* dst, size_t room) = 0;

 protected:
  ~ReaderSource() = default;
};
void AdReaderAttach(ReaderSource& source);
// The bytes held for `file` (at least `want` when the input has them);
// nullptr when `file` is not attached. AdReaderConsume takes n of them as
// read (counted against ad_length, nothing copied to the clean copy).
const char* AdReaderPeek(FILE* file, size_t want, size_t* len);
void AdReaderConsume(size_t n);
// Appends to the clean copy if it fits; else counts an overflow.
void CleanAdd(const char* text, int length);
// Logs an illegal character with its prefix.
void Ichar(const char* prefix, int character);
// Appends a marker text to attname, cut at its capacity.
void AttnameAppend(const char* marker);
