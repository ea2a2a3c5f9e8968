// yDecode: the line logic of yEnc decoding (parts, line lengths, trailers,
// sizes and CRCs) over the decode kernel.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "decode/codec_kernels.h"
#include "decode/decode_state.h"
#include "decode/yenc.h"

namespace {

// kLineMax is the buffer size handed to ad_fgetscr_n; yline has one more byte so a line of full
// length still has room for its terminating NUL.
constexpr int kLineMax = 4097;  // lines of up to 4096 characters
char yline[kLineMax + 1];
uint8_t ydata[kLineMax + 64];
uint8_t yblock[4096];
// A peeked run is capped at 256 KiB, so its decoded bytes always fit in yrun, since decoding never
// yields more bytes than it reads.
constexpr size_t kRunMax = 256 * 1024;
uint8_t yrun[kRunMax + 64];

// The longest run of plain data lines at the start of `p` (each exactly
// `line` characters, not beginning with "=" or ".", not ending in "=") that
// fits in kRunMax: these need none of the per-line checks, so the kernel
// takes them at once. Returns the bytes of the run.
size_t PlainRun(const char* p, size_t have, long line) {
  // Capping `have` keeps the returned run, and therefore the output written to yrun, within
  // kRunMax.
  if (have > kRunMax) have = kRunMax;
  size_t off = 0;
  for (;;) {
    const size_t left = have - off;
    // A line needs `line` characters plus its LF in the peeked bytes. Otherwise its end may lie
    // beyond the peek, so the run stops there; for example, line=128 with 128 bytes left stops.
    if (left < static_cast<size_t>(line) + 1) break;
    const char* s = p + off;
    // A line starting with "=" may be a =yend or =ypart trailer, and one starting with "." may be
    // dot-stuffed. Both go to the per-line path.
    if (s[0] == '=' || s[0] == '.') break;
    size_t n;
    // `n` counts the bytes before the LF: `line` for LF endings, or `line`+1 when a CR precedes
    // it. With line=128 and CRLF, off advances by 130.
    if (s[line] == '\n') {
      n = static_cast<size_t>(line);
    } else if (s[line] == '\r' && left > static_cast<size_t>(line) + 1 && s[line + 1] == '\n') {
      n = static_cast<size_t>(line) + 1;
    } else {
      break;
    }
    // An LF inside the first `line` bytes means a short line. An "=" in the last column means its
    // escaped byte lies past the line end. Both need the per-line length checks. The caller keeps
    // line >= 2, so s[line - 1] is in range.
    if (std::memchr(s, '\n', static_cast<size_t>(line)) || s[line - 1] == '=') break;
    off += n + 1;
  }
  return off;
}

bool Begins(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The output block; the CRCs are taken as it fills.
struct Block {
  FILE* out;
  CrcSum& crc;  // this part
  size_t used = 0;
  uint32_t file_reg = 0xFFFFFFFFu;  // all parts
  int error = 0;

  bool Flush() {
    if (used == 0) return true;
    crc.AddBlock(yblock, used);
    file_reg = Crc32Update(file_reg, yblock, used);
    const size_t n = used;
    used = 0;
    if (std::fwrite(yblock, 1, n, out) != n) {
      // fwrite may fail with errno left at 0; EIO is reported then.
      error = errno ? errno : EIO;
      return false;
    }
    return true;
  }
  bool Add(const uint8_t* p, size_t n) {
    while (n) {
      // Copies as much as fits in the free space of yblock, and flushes each time the block fills.
      size_t k = sizeof yblock - used;
      if (k > n) k = n;
      std::memcpy(yblock + used, p, k);
      used += k;
      p += k;
      n -= k;
      if (used == sizeof yblock && !Flush()) return false;
    }
    return true;
  }
};

// Every bad line is counted, but only the first 10 are printed. For a short line, yline already
// holds the line read after it, hence "Following line".
void LengthError(int& errs, bool too_short, long len, long line) {
  ++errs;
  if (errs > 10) return;
  eprint("yDecoder: Line size error (%s). Length=%ld (>%ld)\r\n", too_short ? "too short" : "too long", len, line);
  if (too_short) eprint("Following line:\r\n");
  eprint("%s\r\n", yline);
}

void CorruptPart(int part) { eprint("Corrupt yEnc partial message part#%d\r\n", part); }

}  // namespace

// Return codes: 0 when done, including a single part found corrupt after it was marked; 1 for EOF
// or a misplaced line; 2 for a missing =ypart field or an escape at a line end; 3 or 4 for write
// errors; 6 for a part size mismatch; 7 for too much data; 101 for EOF between parts. A nonzero
// `part` selects the multipart loop, one pass per part.
int yDecode(DecodeState& st, FILE* out, FILE* in, long line, long size, int part) {
  if (aDsp) print("yDecoder started...\r\n");
  const bool multi = part != 0;
  long total = 0;
  int expect = 1;
  Block blk{out, st.crc};
  for (;;) {
    // Resets only this part's CRC; blk.file_reg keeps running over the whole file.
    st.crc = CrcSum{};
    long count = 0, pbegin = 0, pend = 0;
    blk.used = 0;
    if (multi) {
      // In multipart mode, the line after =ybegin must be =ypart with begin= and end=.
      if (ad_fgetscr_n(st, yline, kLineMax, in) < 0) {
        eprint("Unexpected eof in yEncoded file\r\n");
        return 1;
      }
      if (!Begins(yline, "=ypart ")) {
        eprint("Missing =ypart line in yEncoded multipart message\r\n");
        return 2;
      }
      const char* e = std::strstr(yline, "end=");
      if (!e) {
        eprint("Missing end= in yEncoded multipart message\r\n");
        return 2;
      }
      const char* b = std::strstr(yline, "begin=");
      if (!b) {
        eprint("Missing begin= in yEncoded multipart message\r\n");
        return 2;
      }
      // strtol yields 0 when no digits follow the key.
      pbegin = std::strtol(b + 6, nullptr, 10);
      pend = std::strtol(e + 4, nullptr, 10);
      if (aDsp) {
        print("=ypart-line:  %s\r\n", yline);
        print("part-begin: %ld\r\n", pbegin);
        print("part-end  : %ld\r\n", pend);
      }
    }

    // Data lines up to =yend.
    long shortlen = -1;
    int errs = 0;
    int n;
    for (;;) {
      // Runs of plain lines from the read-ahead go to the kernel whole.
      if (shortlen < 0 && st.ad_cleanmode != 1 && line >= 2 && line <= 4096) {
        size_t have = 0;
        const char* p = AdReaderPeek(st, in, kRunMax, &have);
        const size_t run = p ? PlainRun(p, have, line) : 0;
        if (run) {
          bool bad = false;
          const size_t k = YencDecode(yrun, reinterpret_cast<const uint8_t*>(p), run, &bad);
          // The run is consumed only after it has been decoded from the peeked bytes.
          AdReaderConsume(st, run);
          count += static_cast<long>(k);
          if (!blk.Add(yrun, k)) {
            eprint("Error in writing decoded file (code=%d)\r\n", blk.error);
            return 3;
          }
          continue;
        }
      }
      n = ad_fgetscr_n(st, yline, kLineMax, in);
      if (n < 0) {
        eprint("Unexpected eof in yEncoded file\r\n");
        return 1;
      }
      if (Begins(yline, "=yend ")) break;
      if (Begins(yline, "=ybegin ")) {
        eprint("Unexpected =ybegin in yEncoded file\r\n");
        return 1;
      }
      // A line starting ".." counts one dot less for its length. The kernel drops that dot itself,
      // because all of yline is passed to it.
      const int dots = (n >= 2 && yline[0] == '.' && yline[1] == '.') ? 1 : 0;
      const long len = n - dots;
      const char* s = yline + dots;
      // A short line followed by another data line was not the last one, so it is reported now.
      if (shortlen >= 0) LengthError(errs, true, shortlen, line);
      shortlen = -1;
      if (len < line) {
        shortlen = len;
        if (aDsp) print("Last line.\r\n");
      } else if (len > line && !(len == line + 1 && line >= 1 && s[line - 1] == '=')) {
        LengthError(errs, false, len, line);
      }
      bool bad = false;
      const size_t k = YencDecode(ydata, reinterpret_cast<const uint8_t*>(yline), static_cast<size_t>(n), &bad);
      count += static_cast<long>(k);
      if (!blk.Add(ydata, k)) {
        eprint("Error in writing decoded file (code=%d)\r\n", blk.error);
        return 3;
      }
      // An escape left open at the line end fails the part, after its bytes have been written.
      if (bad) return 2;
    }

    if (aDsp) print("Endline (%ld bytes): %s\r\n", count, yline);
    // In clean mode the trailer line is kept, prefixed with "#!y ".
    if (st.ad_cleanmode) {
      CleanAdd(st, "#!y ", 4);
      CleanAdd(st, yline, n);
      CleanAdd(st, "\r\n", 2);
    }
    if (errs) eprint("yDec: Lines with incorrect line-length: %d\r\n", errs);
    // The flush must come before st.crc.Value(), so the CRC covers the bytes still held in yblock.
    if (!blk.Flush()) {
      eprint("Error in writing decoded file (code=%d)\r\n", blk.error);
      return 4;
    }
    const uint32_t crc = st.crc.Value();

    char mark[64];
    // A size= differing from the decoded count marks the attachment name. A single part ends here
    // with 0, while a multipart decode goes on to its CRC check.
    if (const char* z = std::strstr(yline, " size=")) {
      if (std::strtol(z + 6, nullptr, 10) != count) {
        std::snprintf(mark, sizeof mark, "(size=%ld)", count);
        AttnameAppend(st, mark);
        if (multi) CorruptPart(expect);
        eprint("Corrupt yEnc binary - endsize mismatch (%s%s)\r\n", st.attname, st.attext);
        if (!multi) return 0;
      }
    }

    // An absent value means no check.
    const char* key = multi ? " pcrc32=" : " crc32=";
    if (const char* c = std::strstr(yline, key)) {
      const uint32_t included = hex_to_ulong(c + std::strlen(key));
      if (aDsp)
        print("Included CRC: $%08lx - calculated CRC: $%08lx\r\n", static_cast<unsigned long>(included),
              static_cast<unsigned long>(crc));
      // For a single part, an included CRC of 1 is ignored unless the computed CRC is also 1.
      if (!multi && included == 1 && crc != 1) {
        if (aDsp) print("CRC32=0x000001 ignored (usually old encoder)\r\n");
      } else if (included != crc) {
        std::snprintf(mark, sizeof mark, "(crc=$%08lx)", static_cast<unsigned long>(crc));
        AttnameAppend(st, mark);
        if (multi) CorruptPart(expect);
        eprint("Corrupt yEnc binary - CRC mismatch (%s%s)\r\n", st.attname, st.attext);
        if (!multi) return 0;
      }
    }

    if (!multi) {
      // Result fields are set only when the decoded length matches the expected size.
      if (count == size) {
        st.ad_reslen = static_cast<uint32_t>(count);
        st.ad_rescrc = crc;
        st.ad_resfilecrc = crc;
        if (aDsp)
          print("yDecoder: Job done. %ld bytes written. CRC: $%08lx \r\n", count, static_cast<unsigned long>(crc));
      } else {
        std::snprintf(mark, sizeof mark, "(len=%ld)", count);
        AttnameAppend(st, mark);
        eprint("Corrupt yEnc binary - size mismatch (%s%s)\r\n", st.attname, st.attext);
      }
      return 0;
    }

    // Each part must hold exactly end-begin+1 bytes; for example, begin=1 end=384000 needs 384000.
    if (count != pend - pbegin + 1) {
      CorruptPart(expect);
      eprint("yDecoder: Part size mismatch - file corrupt.\r\n");
      return 6;
    }
    total += count;
    // Reaching the full size ends the job. ad_rescrc keeps the last part's CRC, while
    // ad_resfilecrc is the whole-file CRC, finalized by the XOR.
    if (total == size) {
      st.ad_reslen = static_cast<uint32_t>(total);
      st.ad_rescrc = crc;
      st.ad_resfilecrc = blk.file_reg ^ 0xFFFFFFFFu;
      // The last part's crc32= covers the whole file: checked like a part's.
      if (const char* c = std::strstr(yline, " crc32=")) {
        const uint32_t included = hex_to_ulong(c + 7);
        if (included != st.ad_resfilecrc) {
          std::snprintf(mark, sizeof mark, "(crc=$%08lx)", static_cast<unsigned long>(st.ad_resfilecrc));
          AttnameAppend(st, mark);
          eprint("Corrupt yEnc binary - CRC mismatch (%s%s)\r\n", st.attname, st.attext);
        }
      }
      if (aDsp) print("yDecoder: Multpart Job done. %ld bytes written\r\n", total);
      return 0;
    }
    if (total > size) {
      CorruptPart(expect);
      eprint("yDecoder: More data than expected. File corrupt.\r\n");
      return 7;
    }

    // Skip to the next part's =ybegin.
    ++expect;
    for (;;) {
      if (ad_fgetscr_n(st, yline, kLineMax, in) < 0) {
        const char* text = "Unexpected eof in multipart yEncoded file\r\n";
        if (st.ad_automatic) {
          if (iDsp) print("%s", text);
        } else if (st.ad_manual != 2) {
          eprint("%s", text);
        }
        return 101;
      }
      if (Begins(yline, "=ybegin ")) break;
      if (aDsp) print("yEnc skipped: %s\r\n", yline);
    }
    const char* p = std::strstr(yline, " part=");
    if (!p) {
      eprint("No part in next ybegin found - in multipart yEncoded file\r\n");
      return 1;
    }
    const long found = std::strtol(p + 6, nullptr, 10);
    // Parts must arrive in order; after this, the loop reads the new part's =ypart line.
    if (found != expect) {
      eprint("Unexpected part (%ld) found in yEncoded message. Expected was (%d)\r\n", found, expect);
      return 1;
    }
    if (aDsp) print("Found part # %d\r\n", expect);
  }
}
