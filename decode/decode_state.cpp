// The CRC-32 accumulator, the clean copy and the line reader of a
// DecodeState.
#include "decode/decode_state.h"

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "decode/codec_kernels.h"
#include "decode/codec_kernels_impl.h"

void CrcSum::Add(uint8_t byte) {
  crc_val = crc_tab[(byte ^ crc_val) & 0xFF] ^ (crc_val >> 8);
  ++crc_anz;
}

void CrcSum::AddBlock(const void* data, size_t len) {
  crc_val = Crc32Update(crc_val, data, len);
  crc_anz += static_cast<int32_t>(len);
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

void CleanCopy::Add(const char* piece, int length) {
  if (length < 0) return;
  if (text.size() + size_t(length) < max) {
    text.append(piece, size_t(length));
    lastlen = length;
  } else {
    ++overflow;
  }
}

void CleanAdd(DecodeState& st, const char* text, int length) {
  if (st.clean) st.clean->Add(text, length);
}

namespace {

// The read-ahead buffer: never filled further than ad_length allows, so the
// stream is not read past the input the caller handed over. Shared by the
// decodes, which run one at a time.
std::vector<char> ra_buf;

// Moves what is held to the front and reads more, never past ad_length.
void Refill(DecodeState& st) {
  ReadAhead& ra = st.ra;
  const size_t have = ra.end - ra.pos;
  std::memmove(ra_buf.data(), ra_buf.data() + ra.pos, have);
  ra.pos = 0;
  ra.end = have;
  int64_t allowed = static_cast<int64_t>(st.ad_length) - static_cast<int64_t>(have);
  size_t room = ra_buf.size() - ra.end;
  if (allowed < static_cast<int64_t>(room)) room = allowed > 0 ? static_cast<size_t>(allowed) : 0;
  char* const to = ra_buf.data() + ra.end;
  const size_t got = room == 0 ? 0 : ra.source ? ra.source->Pull(to, room) : std::fread(to, 1, room, ra.file);
  ra.end += got;
  // A source gives what it has; only nothing at all is its end.
  if (room == 0 || (ra.source ? got == 0 : got < room)) ra.eof = true;
}

// Stores the line and does the bookkeeping common to both readers.
int FinishLine(DecodeState& st, char* buffer, int n) {
  buffer[n] = 0;
  st.ad_length -= n;
  if (st.ad_cleanmode == 1) CleanAdd(st, buffer, n);
  if (buffer[n - 1] == '\n') {
    buffer[--n] = 0;
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = 0;
  }
  return n;
}

int BufferedLine(DecodeState& st, char* buffer, int size) {
  ReadAhead& ra = st.ra;
  const size_t max = static_cast<size_t>(size - 1);
  for (;;) {
    const size_t have = ra.end - ra.pos;
    const size_t look = have < max ? have : max;
    const char* start = ra_buf.data() + ra.pos;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', look));
    if (nl || look == max || (ra.eof && have > 0)) {
      const size_t n = nl ? static_cast<size_t>(nl - start) + 1 : look;
      std::memcpy(buffer, start, n);
      ra.pos += n;
      return FinishLine(st, buffer, static_cast<int>(n));
    }
    if (ra.eof) {
      st.ad_length = 0;
      buffer[0] = 0;
      return -1;
    }
    Refill(st);  // keeps the start of the line
  }
}

// `file` is read through the read-ahead: the attached file, or null for the
// attached source.
bool Attached(const ReadAhead& ra, FILE* file) { return file == ra.file && (ra.file || ra.source); }

}  // namespace

void AdReaderAttach(DecodeState& st, FILE* file) {
  st.ra = ReadAhead{file};
  if (ra_buf.size() < (1u << 20)) ra_buf.resize(1u << 20);
}

void AdReaderAttach(DecodeState& st, ReaderSource& source) {
  AdReaderAttach(st, nullptr);
  st.ra.source = &source;
}

const char* AdReaderPeek(DecodeState& st, FILE* file, size_t want, size_t* len) {
  ReadAhead& ra = st.ra;
  *len = 0;
  if (!Attached(ra, file)) return nullptr;
  size_t have = ra.end - ra.pos;
  if (have < want && !ra.eof) {
    Refill(st);
    have = ra.end - ra.pos;
  }
  *len = have;
  return ra_buf.data() + ra.pos;
}

void AdReaderConsume(DecodeState& st, size_t n) {
  st.ra.pos += n;
  st.ad_length -= static_cast<int32_t>(n);
}

void AdReaderDetach(DecodeState& st) {
  ReadAhead& ra = st.ra;
  // Bytes read ahead go back, so the stream stands where the lines ended.
  if (ra.file && ra.end > ra.pos) std::fseek(ra.file, -static_cast<long>(ra.end - ra.pos), SEEK_CUR);
  ra = ReadAhead{};
}

int ad_fgetscr_n(DecodeState& st, char* buffer, int size, FILE* file) {
  if (st.ad_length <= 0) {
    if (aDsp) print("AutoDecodeFile: EOF reached.\r\n");
    return -1;
  }
  if (size < 2) return -1;
  if (Attached(st.ra, file)) return BufferedLine(st, buffer, size);
  int n = 0;
  int c = 0;
  flockfile(file);
  while (n < size - 1 && (c = getc_unlocked(file)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  funlockfile(file);
  if (n == 0) {
    st.ad_length = 0;
    buffer[0] = 0;
    return -1;
  }
  return FinishLine(st, buffer, n);
}

char* ad_fgetscr(DecodeState& st, char* buffer, int size, FILE* file) {
  return ad_fgetscr_n(st, buffer, size, file) < 0 ? nullptr : buffer;
}

void Ichar(const char* prefix, int character) {
  const int c = character & 0xFF;
  if (c < 33)
    eprint("%s[%02x](-%d-)\r\n", prefix, c, c);
  else
    eprint("%s[%02x](%c)\r\n", prefix, c, c);
}

void AttnameAppend(DecodeState& st, const char* marker) {
  const size_t have = strnlen(st.attname, sizeof st.attname - 1);
  std::snprintf(st.attname + have, sizeof st.attname - have, "%s", marker);
}
