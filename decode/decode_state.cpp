// DecodeState, the CRC-32 accumulator, the decoding tables and the line
// reader with its clean copy.
#include "decode/decode_state.h"

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "decode/codec_kernels.h"
#include "decode/codec_kernels_impl.h"

uint32_t crc_val = 0xFFFFFFFFu;
int32_t crc_anz = 0;
uint8_t dec_table[256];
int32_t ad_length = 0;
int ad_cleanmode = 0;
char* ad_cleanbuf = nullptr;
char* ad_cleanptr = nullptr;
int32_t ad_cleanlen = 0;
int32_t ad_cleanmax = 0;
int ad_cleanlastlen = 0;
int ad_cleanoverflow = 0;
char attname[260];
char attext[260];
uint32_t ad_reslen = 0;
uint32_t ad_rescrc = 0;
uint32_t ad_resfilecrc = 0;
int ad_manual = 0;
int ad_automatic = 0;

void CrcInit() {
  crc_val = 0xFFFFFFFFu;
  crc_anz = 0;
}

void CrcAdd(uint8_t byte) {
  crc_val = crc_tab[(byte ^ crc_val) & 0xFF] ^ (crc_val >> 8);
  ++crc_anz;
}

void CrcAddBlock(const void* data, size_t len) {
  crc_val = Crc32Update(crc_val, data, len);
  crc_anz += static_cast<int32_t>(len);
}

void UuTable() {
  std::memset(dec_table, 127, sizeof dec_table);
  for (int c = 33; c <= 95; ++c) dec_table[c] = static_cast<uint8_t>(c - 32);
  dec_table[uint8_t(' ')] = 0;
  dec_table[uint8_t('`')] = 0;
}

void MimeTable() {
  std::memset(dec_table, 127, sizeof dec_table);
  for (int c = 0; c < 26; ++c) {
    dec_table['A' + c] = static_cast<uint8_t>(c);
    dec_table['a' + c] = static_cast<uint8_t>(26 + c);
  }
  for (int c = 0; c < 10; ++c) dec_table['0' + c] = static_cast<uint8_t>(52 + c);
  dec_table[uint8_t('+')] = 62;
  dec_table[uint8_t('/')] = 63;
}

uint32_t hex_to_ulong(const char* text) {
  if (!text) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (;; ++text) {
    const char c = *text;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

void CleanAdd(const char* text, int length) {
  if (length < 0) return;
  if (ad_cleanbuf && ad_cleanptr && ad_cleanlen + length < ad_cleanmax) {
    std::memcpy(ad_cleanptr, text, static_cast<size_t>(length));
    ad_cleanptr += length;
    ad_cleanlen += length;
    *ad_cleanptr = 0;
    ad_cleanlastlen = length;
  } else {
    ++ad_cleanoverflow;
  }
}

namespace {

// Read-ahead for one attached stream: never more than ad_length allows, so
// the stream is not read past the input the caller handed over.
struct ReadAhead {
  FILE* file = nullptr;
  ReaderSource* source = nullptr;
  std::vector<char> buf;
  size_t pos = 0, end = 0;
  bool eof = false;
};
ReadAhead ra;

// Moves what is held to the front and reads more, never past ad_length.
void Refill() {
  const size_t have = ra.end - ra.pos;
  std::memmove(ra.buf.data(), ra.buf.data() + ra.pos, have);
  ra.pos = 0;
  ra.end = have;
  int64_t allowed = static_cast<int64_t>(ad_length) - static_cast<int64_t>(have);
  size_t room = ra.buf.size() - ra.end;
  if (allowed < static_cast<int64_t>(room)) room = allowed > 0 ? static_cast<size_t>(allowed) : 0;
  char* const to = ra.buf.data() + ra.end;
  const size_t got = room == 0 ? 0 : ra.source ? ra.source->Pull(to, room) : std::fread(to, 1, room, ra.file);
  ra.end += got;
  // A source gives what it has; only nothing at all is its end.
  if (room == 0 || (ra.source ? got == 0 : got < room)) ra.eof = true;
}

// Stores the line and does the bookkeeping common to both readers.
int FinishLine(char* buffer, int n) {
  buffer[n] = 0;
  ad_length -= n;
  if (ad_cleanmode == 1) CleanAdd(buffer, n);
  if (buffer[n - 1] == '\n') {
    buffer[--n] = 0;
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = 0;
  }
  return n;
}

int BufferedLine(char* buffer, int size) {
  const size_t max = static_cast<size_t>(size - 1);
  for (;;) {
    const size_t have = ra.end - ra.pos;
    const size_t look = have < max ? have : max;
    const char* start = ra.buf.data() + ra.pos;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', look));
    if (nl || look == max || (ra.eof && have > 0)) {
      const size_t n = nl ? static_cast<size_t>(nl - start) + 1 : look;
      std::memcpy(buffer, start, n);
      ra.pos += n;
      return FinishLine(buffer, static_cast<int>(n));
    }
    if (ra.eof) {
      ad_length = 0;
      buffer[0] = 0;
      return -1;
    }
    Refill();  // keeps the start of the line
  }
}

}  // namespace

void AdReaderAttach(FILE* file) {
  ra.file = file;
  ra.source = nullptr;
  if (ra.buf.size() < (1u << 20)) ra.buf.resize(1u << 20);
  ra.pos = ra.end = 0;
  ra.eof = false;
}

void AdReaderAttach(ReaderSource& source) {
  AdReaderAttach(nullptr);
  ra.source = &source;
}

namespace {

// `file` is read through the read-ahead: the attached file, or null for the
// attached source.
bool Attached(FILE* file) { return file == ra.file && (ra.file || ra.source); }

}  // namespace

const char* AdReaderPeek(FILE* file, size_t want, size_t* len) {
  *len = 0;
  if (!Attached(file)) return nullptr;
  size_t have = ra.end - ra.pos;
  if (have < want && !ra.eof) {
    Refill();
    have = ra.end - ra.pos;
  }
  *len = have;
  return ra.buf.data() + ra.pos;
}

void AdReaderConsume(size_t n) {
  ra.pos += n;
  ad_length -= static_cast<int32_t>(n);
}

void AdReaderDetach() {
  // Bytes read ahead go back, so the stream stands where the lines ended.
  if (ra.file && ra.end > ra.pos) std::fseek(ra.file, -static_cast<long>(ra.end - ra.pos), SEEK_CUR);
  ra.file = nullptr;
  ra.source = nullptr;
  ra.pos = ra.end = 0;
}

int ad_fgetscr_n(char* buffer, int size, FILE* file) {
  if (ad_length <= 0) {
    if (aDsp) print("AutoDecodeFile: EOF reached.\r\n");
    return -1;
  }
  if (size < 2) return -1;
  if (Attached(file)) return BufferedLine(buffer, size);
  int n = 0;
  int c = 0;
  flockfile(file);
  while (n < size - 1 && (c = getc_unlocked(file)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  funlockfile(file);
  if (n == 0) {
    ad_length = 0;
    buffer[0] = 0;
    return -1;
  }
  return FinishLine(buffer, n);
}

char* ad_fgetscr(char* buffer, int size, FILE* file) { return ad_fgetscr_n(buffer, size, file) < 0 ? nullptr : buffer; }

void Ichar(const char* prefix, int character) {
  const int c = character & 0xFF;
  if (c < 33)
    eprint("%s[%02x](-%d-)\r\n", prefix, c, c);
  else
    eprint("%s[%02x](%c)\r\n", prefix, c, c);
}

void AttnameAppend(const char* marker) {
  const size_t have = strnlen(attname, sizeof attname - 1);
  std::snprintf(attname + have, sizeof attname - have, "%s", marker);
}
