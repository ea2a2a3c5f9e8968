// UU and base64 line decoding with the illegal-character report.
#include "decode/quad.h"

#include <array>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "decode/decode_state.h"

namespace {

// Character -> 6-bit value; 127 = illegal.
constexpr std::array<uint8_t, 256> MakeUuTable() {
  // Characters 33 to 95 map to 1 to 63, space and '`' map to 0, and every other character maps to
  // 127.
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 127;
  for (int c = 33; c <= 95; ++c) t[size_t(c)] = static_cast<uint8_t>(c - 32);
  t[uint8_t(' ')] = 0;
  t[uint8_t('`')] = 0;
  return t;
}

// The base64 alphabet maps to 0 to 63; '=' stays at 127 like the illegal characters.
constexpr std::array<uint8_t, 256> MakeMimeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 127;
  for (int c = 0; c < 26; ++c) {
    t[size_t('A' + c)] = static_cast<uint8_t>(c);
    t[size_t('a' + c)] = static_cast<uint8_t>(26 + c);
  }
  for (int c = 0; c < 10; ++c) t[size_t('0' + c)] = static_cast<uint8_t>(52 + c);
  t[uint8_t('+')] = 62;
  t[uint8_t('/')] = 63;
  return t;
}

constexpr std::array<uint8_t, 256> kUuTable = MakeUuTable();
constexpr std::array<uint8_t, 256> kMimeTable = MakeMimeTable();

// The four 6-bit values are packed into three bytes, and the casts drop the high bits. For
// example, 19, 22, 5, 46 ("TWFu") give 'M', 'a', 'n'.
inline void Store3(uint8_t* out, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
  out[0] = static_cast<uint8_t>((d0 << 2) | (d1 >> 4));
  out[1] = static_cast<uint8_t>((d1 << 4) | (d2 >> 2));
  out[2] = static_cast<uint8_t>((d2 << 6) | d3);
}

// Checks a base64 quad; returns false when the checks stopped at "=".
bool MimeCheck(const uint8_t* c, QuadState& q) {
  // Each illegal character is reported with the prefix of its position. The check stops at the
  // first '=', so characters after a pad go unreported.
  static const char* const kPrefix[4] = {"MM1", "MM2", "MM3", "MM4"};
  for (int k = 0; k < 4; ++k) {
    if (kMimeTable[c[k]] != 127) continue;
    if (c[k] == '=') return false;
    Ichar(kPrefix[k], c[k]);
    ++q.ichar;
  }
  return true;
}

// Decodes one base64 quad: counts pads, checks, writes three bytes.
inline void MimeQuad(const uint8_t* c, uint8_t* out, QuadState& q) {
  const uint32_t d0 = kMimeTable[c[0]], d1 = kMimeTable[c[1]], d2 = kMimeTable[c[2]], d3 = kMimeTable[c[3]];
  // Legal values are at most 63, so bit 0x40 is set only by 127, and one OR tests all four
  // characters.
  if ((d0 | d1 | d2 | d3) & 0x40) {
    q.pads += (c[1] == '=') + (c[2] == '=') + (c[3] == '=');
    // Reports stop once more than 64 illegal characters have been counted.
    if (q.ichar <= 64) {
      const bool whole = MimeCheck(c, q);
      // Once ichar is non-zero, every later checked quad also counts as an error quad.
      if (whole && q.ichar && q.clean) ++q.errquads;
    }
  } else if (q.ichar && q.ichar <= 64 && q.clean) {
    ++q.errquads;
  }
  // Illegal characters are still stored, and their bits garble these bytes.
  Store3(out, d0, d1, d2, d3);
}

}  // namespace

void QuadStart(QuadState& q, bool clean) {
  q = QuadState{};
  q.clean = clean;
}

int UuDecodeLine(const char* line, int len, uint8_t* out, QuadState& q) {
  static const char* const kPrefix[4] = {"UU1", "UU2", "UU3", "UU4"};
  if (len < 1) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(line);
  // The first character gives the byte count; an illegal one maps to 127 and yields -1.
  const int length = kUuTable[s[0]];
  if (length >= 64) return -1;
  // For example, a length of 45 gives 15 quads. A length of 0 gives 1 quad, but wanted is 0, so
  // nothing is written.
  const int quads = (length - 1) / 3 + 1;
  if (length != 45 && aDsp) print("Bytes: %d, Triplets: %d\r\n", length, quads);
  int wanted = length, o = 0, j = 0;
  // Whole quads of legal characters while the counter is clear go straight
  // through; the last quad and anything else take the checked way.
  if (q.ichar == 0) {
    // 5 + 4 * j <= len means the length character and all four characters of quad j are present.
    for (; j < quads - 1 && 5 + 4 * j <= len; ++j, wanted -= 3, o += 3) {
      const uint8_t* c = s + 1 + 4 * j;
      const uint32_t d0 = kUuTable[c[0]], d1 = kUuTable[c[1]], d2 = kUuTable[c[2]], d3 = kUuTable[c[3]];
      // On an illegal character j stays where it is, so the checked loop decodes this quad again.
      if ((d0 | d1 | d2 | d3) & 0x40) break;
      Store3(out + o, d0, d1, d2, d3);
    }
  }
  for (; j < quads; ++j) {
    const int at = 1 + 4 * j;
    uint32_t d[4];
    for (int k = 0; k < 4; ++k) d[k] = at + k < len ? kUuTable[s[at + k]] : 0;
    if (q.ichar <= 64) {
      for (int k = 0; k < 4 && at + k < len; ++k) {
        // Characters beyond the bytes wanted are not checked: wanted 1 checks two characters, and
        // wanted 2 checks three.
        if (k == 2 && wanted < 2) break;
        if (k == 3 && wanted < 3) break;
        if (d[k] == 127) {
          Ichar(kPrefix[k], s[at + k]);
          ++q.ichar;
        }
      }
      if (q.ichar && q.clean) ++q.errquads;
    }
    uint8_t b[3];
    Store3(b, d[0], d[1], d[2], d[3]);
    // The last quad gives only what remains. For example, a length of 10 gives 3 + 3 + 3 + 1
    // bytes.
    const int n = wanted < 3 ? wanted : 3;
    for (int k = 0; k < n; ++k) out[o++] = b[k];
    wanted -= n;
  }
  return o;
}

int MimeDecodeLine(const char* line, int len, uint8_t* out, QuadState& q, bool* complete) {
  const auto* s = reinterpret_cast<const uint8_t*>(line);
  int i = 0, o = 0;
  if (q.carry_len) {
    while (q.carry_len < 4 && i < len) q.carry[q.carry_len++] = line[i++];
    // A carry that is still short of four characters waits for another line, and the line yields
    // no bytes.
    if (q.carry_len < 4) return 0;
    MimeQuad(reinterpret_cast<const uint8_t*>(q.carry), out, q);
    o = 3;
    q.carry_len = 0;
  }
  for (; i + 4 <= len; i += 4, o += 3) MimeQuad(s + i, out + o, q);
  while (i < len) q.carry[q.carry_len++] = line[i++];
  // For example, a line "QQ==" decodes 3 bytes and keeps 3 - 2 = 1.
  if (q.pads == 1)
    o -= 1;
  else if (q.pads == 2)
    o -= 2;
  if (o < 0) o = 0;
  if (q.pads) {
    q.carry_len = 0;
    if (aDsp) print("MIME-TermChar(=) detected\r\n");
  }
  *complete = q.pads != 0;
  return o;
}

// The missing characters are filled with 'A' (value 0). Two carried characters give 1 byte and
// three give 2; one character, or a pad already seen, gives 0.
int MimeFlush(uint8_t* out, QuadState& q) {
  const int n = q.carry_len;
  q.carry_len = 0;
  if (n < 2 || q.pads) return 0;
  uint8_t c[4] = {'A', 'A', 'A', 'A'};
  std::memcpy(c, q.carry, static_cast<size_t>(n));
  uint8_t b[3];
  MimeQuad(c, b, q);
  std::memcpy(out, b, static_cast<size_t>(n - 1));
  return n - 1;
}

bool IcharFinish(const QuadState& q, DecodeState& st) {
  if (!q.ichar) return false;
  AttnameAppend(st, "(iChar)");
  eprint("Decoder: Illegal chars in file: (%s%s)\r\n", st.attname, st.attext);
  return true;
}
