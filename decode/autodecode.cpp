// The scan of an input for attachments and the decoding of each.
#include "decode/autodecode.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "decode/decode_state.h"
#include "decode/file_names.h"
#include "decode/quad.h"
#include "decode/scan_input.h"
#include "decode/store_file.h"
#include "decode/yenc.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

int ad_clean_dups = 0;
long rb_read, rb_accepted, rb_duplicate, rb_reject, rb_error, rb_picdup, rb_picerr, rb_emoved;
long rb_errmove;

namespace {

constexpr int kScanLine = 250;   // scan lines: up to 249 characters
constexpr int kMimeLine = 1024;  // MIME header lines: up to 1023
constexpr int kDataLine = 260;   // UU and base64 data lines: up to 259

bool Begins(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The text after "name=" without one leading and one trailing quote.
std::string NameValue(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

void SetName(DecodeState& st, const std::string& s) { std::snprintf(st.attname, sizeof st.attname, "%s", s.c_str()); }

// Splits st.attname at its last dot into st.attname and st.attext; `fallback` is the
// extension of a name without a dot.
void SplitName(DecodeState& st, const char* fallback) {
  std::snprintf(st.attext, sizeof st.attext, "%s", fallback);
  if (char* dot = std::strrchr(st.attname, '.'); dot && dot != st.attname) {
    std::snprintf(st.attext, sizeof st.attext, "%s", dot);
    *dot = 0;
  }
}

// Takes the line just captured out of the clean copy.
void DropCaptured(DecodeState& st) {
  if (!st.clean || st.ad_cleanmode != 1) return;
  CleanCopy& c = *st.clean;
  if (c.lastlen > 0 && size_t(c.lastlen) <= c.text.size()) c.text.resize(c.text.size() - size_t(c.lastlen));
  c.lastlen = 0;
}

// Replaces the line just captured in the clean copy by `marker` + line.
void ReplaceCaptured(DecodeState& st, const char* marker, std::string_view line) {
  if (!st.clean || st.ad_cleanmode != 1) return;
  DropCaptured(st);
  std::string s = std::string(marker) + std::string(line) + "\r\n";
  CleanAdd(st, s.data(), int(s.size()));
}

void CleanText(DecodeState& st, const std::string& s) {
  if (st.clean) CleanAdd(st, s.data(), int(s.size()));
}

void Warn(DecodeReport& rep, const char* text) {
  rep.ad_warning = 1;
  rep.ad_warntext = text;
}

std::string TempPath() { return plat::PathIn(plat::Dir::Data, "decode.tmp"); }

// An attachment that could not be decoded, and why.
void Fail(DecodeReport& rep, std::string why, int yenc_reason = 0) {
  ++rep.failed;
  rep.failure = std::move(why);
  rep.yenc_reason = yenc_reason;
}

// One decode: what the caller asked, what came of it, and the name found in
// a Subject or a MIME header (for a nameless attachment).
struct Scan {
  const DecodeInput& in;
  DecodeReport& rep;
  std::string filename;
  DecodeState st;
};

// A file written or found already there: for this decode and the listing.
void Record(DecodeReport& rep, DecodedFile f) {
  rep.files.push_back(f);
  decoded_files.push_back(std::move(f));
}

// The decoded attachment in decode.tmp gets its name in ad_desdir.
// `crc_known` / `crc`: the CRC of the file when the caller has it.
void StoreDecoded(int64_t length, bool crc_known, uint32_t crc, const char* verdict, Scan& scan) {
  DecodeState& st = scan.st;
  if (st.ad_cleanmode || scan.in.ad_crcmode) {
    if (!crc_known) crc = FileCrc(TempPath());
    char tag[64];
    std::snprintf(tag, sizeof tag, "__$F%lld$R%08lx$", static_cast<long long>(length), static_cast<unsigned long>(crc));
    if (st.ad_cleanmode) {
      st.ad_cleanmode = 1;
      if (aDsp) print("Cleaning ended....\r\n");
      AttnameAppend(st, tag);
    } else {
      scan.rep.ad_crcname = std::string(st.attname) + tag + st.attext;
      scan.rep.ad_crcorig = std::string(st.attname) + st.attext;
      st.ad_reslen = static_cast<uint32_t>(length);
      st.ad_rescrc = crc;
    }
  }
  StoreResult r = StoreTempAs(TempPath(), scan.in.ad_desdir, st.attname, st.attext);
  const std::string shown = r.name.empty() ? std::string(st.attname) + st.attext : r.name;
  switch (r.kind) {
    case StoreResult::Stored:
      scan.rep.ad_desname = r.path;
      if (st.clean) CleanText(st, "#!a Attachment stored as: " + r.name + " \r\n");
      Record(scan.rep, {r.path, length, verdict});
      break;
    case StoreResult::Duplicate:
      if (aDsp) print("Duplicate File (same size) detected and skipped: %s%s\r\n", st.attname, st.attext);
      ++rb_picdup;
      if (st.clean) CleanText(st, "#!d Duplicate attachment: " + r.name + " \r\n");
      Record(scan.rep, {r.path, length, "duplicate"});
      break;
    case StoreResult::Overflow:
      eprint("Same filename there 100 times (%s). New one skipped!\r\n", shown.c_str());
      ++rb_picerr;
      Fail(scan.rep, "the name " + shown + " is taken 100 times");
      if (st.clean) CleanText(st, "#!f Filename overflow on: " + shown + "\r\n");
      break;
    case StoreResult::Failed:
      eprint("Could not move decoded file (%s)->(%s). Skipped! \r\n", TempPath().c_str(),
             plat::JoinPath(scan.in.ad_desdir, shown).c_str());
      ++rb_picerr;
      Fail(scan.rep, "could not move it to " + plat::JoinPath(scan.in.ad_desdir, shown));
      if (st.clean)
        CleanText(st, "#!f Could not save attachment at: " + plat::JoinPath(scan.in.ad_desdir, shown) + "\r\n");
      break;
  }
  if (decoded_files.size() > 1000) decoded_files.erase(decoded_files.begin(), decoded_files.begin() + 500);
}

// Makes st.attname a safe name ("noname" when nothing usable is left), splits
// off its extension (`fallback` when it has none) and creates the temporary
// file: nullptr when that fails (logged and counted).
FILE* StartAttachment(const char* fallback, bool warn_empty, Scan& scan) {
  DecodeState& st = scan.st;
  CleanFilename(st.attname);
  if (FilenameRefused(st.attname)) {
    if (warn_empty) eprint("Empty filename in attachment. Using 'noname'!\r\n");
    SetName(st, "noname");
  }
  SplitName(st, fallback);
  if (FilenameRefused(st.attname)) SetName(st, "noname");
  FILE* out = CreateTemp(TempPath());
  if (!out) {
    eprint("AutoDecode: Cannot create DesFile (%s)\r\n", TempPath().c_str());
    ++rb_picerr;
    Fail(scan.rep, "cannot create the temporary file " + TempPath());
  }
  return out;
}

enum class Kind { Uu, Mime };

// Decodes the UU or base64 lines of one attachment and stores the file.
// Returns -1 when the temporary file fails, else 0; *eof is set when the
// input ended inside the attachment.
int DecodeLines(FILE* in, Kind kind, bool* eof, Scan& scan, std::string_view first = {}) {
  DecodeState& st = scan.st;
  *eof = false;
  FILE* out = StartAttachment(".jpeg", true, scan);
  if (!out) return -1;
  const bool clean = st.clean != nullptr && st.ad_cleanmode;
  const bool want_crc = clean || scan.in.ad_crcmode;
  st.crc = CrcSum{};
  if (clean) {
    st.ad_cleanmode = 2;
    if (aDsp) print("Begin cleaning...\r\n");
  }
  QuadState q;
  QuadStart(q, clean);
  char line[kDataLine];
  uint8_t bytes[kDataLine * 3 / 4 + 8];
  int64_t total = 0;
  std::string end_line;
  bool ended = false, ok = true, stored = false;
  bool pending = !first.empty();  // a line the caller read already
  for (;;) {
    int n;
    if (pending) {
      pending = false;
      n = int(std::min(first.size(), sizeof line - 1));
      std::memcpy(line, first.data(), size_t(n));
      line[n] = 0;
    } else {
      n = ad_fgetscr_n(st, line, kDataLine, in);
    }
    if (n < 0) {
      *eof = true;
      break;
    }
    const char* s = line;
    if (n >= 2 && s[0] == '.' && s[1] == '.') {
      ++s;
      --n;
    }
    int k = 0;
    if (kind == Kind::Mime) {
      if (n > 0 && s[0] == '-') {
        if (aDsp) print("AutoDecode: 'mime-end' found, file ok.\r\n");
        end_line.assign(s, size_t(n));
        ended = true;
        break;
      }
      bool complete = false;
      k = MimeDecodeLine(s, n, bytes, q, &complete);
      if (k > 0 && std::fwrite(bytes, 1, size_t(k), out) != size_t(k)) ok = false;
      if (want_crc && k > 0) st.crc.AddBlock(bytes, size_t(k));
      total += k;
      if (!ok) break;
      if (complete) {
        if (aDsp) print("MIME-TermChar(=) detected\r\n");
        break;
      }
      continue;
    }
    if (Begins(std::string_view(s, size_t(n)), "end")) {
      if (aDsp) print("AutoDecode: 'end' found, file ok.\r\n");
      end_line.assign(s, size_t(n));
      ended = true;
      break;
    }
    if (n > 0 && s[0] == '`') {
      if (n > 1) {
        eprint("Decoder: Terminating line found - but length not one !\r\n");
        ++rb_picerr;
      }
      continue;
    }
    if (n > 0 && s[0] == ' ') {
      wprint("UUdecoder: Space in first column detected (line ignored) file: [%s%s]\r\n", st.attname, st.attext);
      continue;
    }
    if (n == 0) continue;
    if (aDsp && s[0] != 'M') print("UUdecoder: Seperator = %c (%d)\r\n", s[0], s[0]);
    k = UuDecodeLine(s, n, bytes, q);
    if (k < 0) {
      eprint("Decoder: Illegal char in 1st column (counter expected!) (c=%d) \r\n", static_cast<unsigned char>(s[0]));
      eprint("Decoder: Possibly multipart message (file: %s%s)\r\n", st.attname, st.attext);
      ++rb_picerr;
      ++scan.rep.ad_errflag;
      Fail(scan.rep, std::string("UU line without a length character in ") + st.attname + st.attext +
                         " (a part of a multipart post?)");
      std::fclose(out);
      if (clean) st.ad_cleanmode = 1;
      return 0;
    }
    if (aDsp && k != 45) print("Bytes: %d, Triplets: %d\r\n", k, k > 0 ? (k - 1) / 3 + 1 : 1);
    if (k > 0 && std::fwrite(bytes, 1, size_t(k), out) != size_t(k)) {
      ok = false;
      break;
    }
    if (want_crc && k > 0) st.crc.AddBlock(bytes, size_t(k));
    total += k;
  }
  if (kind == Kind::Mime && ok) {
    int k = MimeFlush(bytes, q);
    if (k > 0 && std::fwrite(bytes, 1, size_t(k), out) != size_t(k)) ok = false;
    if (want_crc && k > 0) st.crc.AddBlock(bytes, size_t(k));
    total += k;
  }
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    eprint("Could not write to output-file (%s)\r\n", TempPath().c_str());
    ++rb_picerr;
    ++scan.rep.ad_errflag;
    Fail(scan.rep, "could not write the temporary file " + TempPath());
    if (clean) st.ad_cleanmode = 1;
    return -1;
  }
  if (clean) scan.rep.ad_errflag += q.errquads;
  if (kind == Kind::Uu && *eof) {
    eprint("Decoder: Premature EOF encountered!\r\n");
    ++rb_picerr;
    ++scan.rep.ad_errflag;
    Fail(scan.rep, std::string("the input ended inside the UU data of ") + st.attname + st.attext);
    if (clean) st.ad_cleanmode = 1;
    return 0;
  }
  if (IcharFinish(q, st)) Warn(scan.rep, "Illegal characters detected in message - Encoding corrupt");
  StoreDecoded(total, want_crc, st.crc.Value(), "no crc", scan);
  stored = true;
  if (stored && ended && st.clean) {
    if (kind == Kind::Uu)
      CleanText(st, "#!e " + end_line + "\r\n");
    else
      CleanText(st, end_line + "\r\n");
  }
  return 0;
}

// Reads a decimal attribute `key` of a yEnc header line; false when absent.
bool YAttr(std::string_view head, const char* key, long long& v) {
  size_t at = head.find(key);
  if (at == std::string_view::npos) return false;
  v = std::strtoll(std::string(head.substr(at + std::strlen(key), 24)).c_str(), nullptr, 10);
  return true;
}

// The operator's reading of a yDecode result.
std::string YencFailure(int reason, const std::string& name) {
  const char* why = "the yEnc data is damaged";
  switch (reason) {
    case 1:
      why = "the yEnc data is damaged or ends early";
      break;
    case 2:
      why = "a =ypart line or an escaped character is missing";
      break;
    case 3:
    case 4:
      why = "the decoded file could not be written";
      break;
    case 6:
      why = "a part holds another size than its =ypart line says";
      break;
    case 7:
      why = "the parts hold more data than the size given";
      break;
    case 101:
      why = "part 1 of a multipart post without the parts that follow it";
      break;
  }
  return "yEnc " + name + ": " + why + " (reason " + std::to_string(reason) + ")";
}

// A "=ybegin" line: 0 passed over or decoded, -1 decode failure.
int YencAttachment(FILE* in, std::string_view line, Scan& scan) {
  DecodeState& st = scan.st;
  ReplaceCaptured(st, "#!y ", line);
  size_t name_at = line.find("name=");
  if (name_at == std::string_view::npos) return 0;
  std::string_view head = line.substr(0, name_at);
  long long size = 0, len = 0, part = 0;
  if (!YAttr(head, "size=", size) || !YAttr(head, "line=", len)) return 0;
  YAttr(head, "part=", part);
  if (part != 0 && part != 1) {
    ++scan.rep.later_parts;
    st.attname[0] = st.attext[0] = 0;
    scan.filename.clear();
    return 0;
  }
  // Sizes beyond what a long holds on the decoder's side are refused as
  // corrupt; a huge claim otherwise just ends as a size mismatch.
  if (size < 0 || len < 0 || size > 0x7FFFFFFFFFFFLL) {
    eprint("yDecode failed (reason: %d)\r\n", 1);
    ++rb_picerr;
    ++scan.rep.ad_errflag;
    Fail(scan.rep, "yEnc header with an impossible size or line length", 1);
    return -1;
  }
  SetName(st, std::string(line.substr(name_at + 5)));
  FILE* out = StartAttachment("", false, scan);
  if (!out) return -1;
  const int saved_mode = st.ad_cleanmode;
  if (st.clean && st.ad_cleanmode) st.ad_cleanmode = 2;
  st.ad_reslen = 0;
  int r = yDecode(st, out, in, long(len), long(size), int(part));
  st.ad_cleanmode = saved_mode;
  const bool closed_ok = std::fclose(out) == 0;
  if (r == 0 && !closed_ok) r = 4;
  if (r != 0) {
    if (scan.in.ad_automatic) {
      print("yDecode failed (reason: %d)\r\n", r);
    } else if (scan.in.ad_manual != 2) {
      eprint("yDecode failed (reason: %d)\r\n", r);
    }
    ++rb_picerr;
    ++scan.rep.ad_errflag;
    Fail(scan.rep, YencFailure(r, std::string(line.substr(name_at + 5))), r);
    return -1;
  }
  if (aDsp) print("yDecode successful\r\n");
  const int64_t length = plat::FileSize(TempPath());
  const char* verdict = "crc ok";
  if (std::strstr(st.attname, "(crc=$"))
    verdict = "crc mismatch";
  else if (std::strstr(st.attname, "(size=") || std::strstr(st.attname, "(len="))
    verdict = "size mismatch";
  else if (line.find("crc32=") == std::string_view::npos && st.ad_reslen == 0)
    verdict = "no crc";
  StoreDecoded(length, false, 0, verdict, scan);
  return 0;
}

// A "begin" line: 0 decoded or passed over, -1 temporary file failure.
int UuAttachment(FILE* in, std::string_view line, Scan& scan) {
  DecodeState& st = scan.st;
  ReplaceCaptured(st, "#!b ", line);
  if (line.size() < 9 || !std::isdigit(static_cast<unsigned char>(line[6]))) {
    eprint("Decode: Permission not '6'or'7' or '0'(%c)!\r\n", line.size() > 6 ? line[6] : ' ');
    return 0;
  }
  // A prose line such as "begin 1st ..." is not an attachment: it is passed
  // over and the scan goes on.
  if (!std::isdigit(static_cast<unsigned char>(line[7]))) {
    eprint("Decode: 2nd permission not numerical: (%c)\r\n", line[7]);
    return 0;
  }
  if (!std::isdigit(static_cast<unsigned char>(line[8]))) {
    eprint("Decode: 3nd permission not numerical: (%c)\r\n", line[8]);
    return 0;
  }
  size_t at = std::string_view::npos;
  if (line.size() > 10 && line[9] == ' ' && line[10] != ' ') {
    at = 10;
  } else if (line.size() > 11 && line[10] == ' ' && line[11] != ' ') {
    at = 11;
  } else {
    size_t b = line.find(' ', 9);
    if (b != std::string_view::npos) {
      size_t e = line.find_first_not_of(' ', b);
      if (e != std::string_view::npos && e + 3 <= line.size()) at = e;
    }
  }
  if (at == std::string_view::npos) {
    eprint("Decode: Cannot extract the filename from the line (%s)\r\n", std::string(line).c_str());
    ++scan.rep.ad_errflag;
    return 0;
  }
  SetName(st, std::string(line.substr(at)));
  bool eof = false;
  return DecodeLines(in, Kind::Uu, &eof, scan);
}

// A Content-Type line (lower case) of a part that is a file: every type but
// text, multipart and message, and any type that names a file.
bool FileType(std::string_view low) {
  if (!Begins(low, "content-type:")) return false;
  if (low.find("name=") != std::string_view::npos) return true;
  std::string_view type = low.substr(13);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return !type.empty() && !Begins(type, "text/") && !Begins(type, "multipart/") && !Begins(type, "message/");
}

// The MIME header block opened by `first`. Returns 0 (scan goes on), -1
// failure, 2 the input ended in a base64 attachment.
int MimeBlock(FILE* in, std::string first, Scan& scan) {
  DecodeState& st = scan.st;
  bool marked = false;
  std::string boundary, encoding;
  char buf[kMimeLine];
  std::string line = std::move(first);
  for (bool opener = true;; opener = false) {
    if (!opener) {
      int n = ad_fgetscr_n(st, buf, kMimeLine, in);
      if (n < 0) return 0;
      line.assign(buf, std::strlen(buf));
    }
    if (Begins(line, "=ybegin ")) return YencAttachment(in, line, scan);
    if (size_t p = line.find("name="); p != std::string::npos) {
      SetName(st, NameValue(std::string_view(line).substr(p + 5)));
      CleanFilename(st.attname);
      marked = true;
      if (aDsp) print("MIME2-Filename: %s\r\n", st.attname);
      continue;
    }
    if (line.find("uuencode") != std::string::npos || line.find("UUENCODE") != std::string::npos) {
      for (;;) {
        int n = ad_fgetscr_n(st, buf, kMimeLine, in);
        if (n <= 0) return 0;
      }
    }
    if (size_t p = line.find("boundary=\""); p != std::string::npos) {
      size_t e = line.find('"', p + 10);
      if (e == std::string::npos) {
        eprint("No final quotes in MIME-boundary\r\n");
        return 0;
      }
      boundary = line.substr(p + 10, e - p - 10);
      continue;
    }
    if (Begins(line, "Content-")) {
      std::string low = plat::AsciiLower(line);
      if (FileType(low)) marked = true;
      if (Begins(low, "content-transfer-encoding:")) {
        std::string_view v = std::string_view(low).substr(26);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        encoding = std::string(v.substr(0, v.find_first_of(" \t;")));
      }
      continue;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    if (line.empty()) break;
    size_t colon = line.find(": ");
    if (colon != std::string::npos && line.find(' ') > colon) continue;
    // Said always: the attachment of this block is not decoded.
    eprint("Undefined MIME Line in attachment - skip this\r\n");
    eprint("%s\r\n", line.c_str());
    ++scan.rep.ad_errflag;
    ++rb_picerr;
    Fail(scan.rep, "broken MIME header: " + line);
    return 0;
  }
  if (!marked) {
    if (scan.filename.empty()) {
      if (aDsp) print("Empty line but MIME-Name not detected\r\n");
      return 0;
    }
    if (aDsp) print("Use filename from subject line (%s)\r\n", scan.filename.c_str());
    SetName(st, scan.filename);
  }
  // Only base64 is decoded here. A part in another transfer encoding (yEnc
  // and UU data are often sent so) goes back to the scan, which finds
  // "=ybegin" and "begin" lines itself.
  if (!encoding.empty() && encoding != "base64") {
    print("MIME part (%s) in transfer encoding %s: not base64, its lines are scanned for yEnc and UU data\r\n",
          st.attname[0] ? st.attname : "without a name", encoding.c_str());
    return 0;
  }
  // Without a transfer encoding the first line of the body tells.
  std::string body;
  for (;;) {
    int n = ad_fgetscr_n(st, buf, kMimeLine, in);
    if (n < 0) return 2;
    body.assign(buf, size_t(n));
    if (!body.empty()) break;
  }
  if (encoding.empty() && Begins(body, "=ybegin ")) return YencAttachment(in, body, scan);
  if (encoding.empty() && Begins(body, "begin ")) return UuAttachment(in, body, scan);
  DropCaptured(st);
  if (aDsp) print("MIME-Decoder started on File: %s\r\n", st.attname);
  bool eof = false;
  int r = DecodeLines(in, Kind::Mime, &eof, scan, body);
  if (r < 0) return r;
  if (eof) {
    if (aDsp) print("End of sourcefile - flagEOF\r\n");
    return 2;
  }
  return 0;
}

bool MimeOpener(std::string_view line) { return FileType(plat::AsciiLower(line)); }

}  // namespace

std::vector<DecodedFile> decoded_files;

int ScanInput(ReaderSource& source, const DecodeInput& input, DecodeReport& report) {
  FILE* const in = nullptr;  // the reader's functions read the source
  Scan scan{input, report, {}, {}};
  DecodeState& st = scan.st;
  const int64_t length = input.ad_length < 0 ? 0x7FFFFFFF : input.ad_length;
  st.ad_length = length > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(length);
  st.ad_manual = input.ad_manual;
  st.ad_automatic = input.ad_automatic;
  st.clean = input.clean;
  st.ad_cleanmode = input.clean ? 1 : 0;
  report.ad_warning = 0;
  report.ad_warntext = "ok";
  report.ad_desname.clear();
  AdReaderAttach(st, source);
  int result = 0;
  char buf[kScanLine];
  for (;;) {
    int n = ad_fgetscr_n(st, buf, kScanLine, in);
    if (n < 0) break;
    std::string_view line(buf, std::strlen(buf));
    if (Begins(line, "Subject: "))
      if (auto found = CheckForFilenames(line.substr(9))) scan.filename = found->name;
    {
      std::string low = plat::AsciiLower(line);
      if (size_t p = low.find("name="); p != std::string::npos) {
        std::string v = NameValue(std::string_view(low).substr(p + 5));
        SetName(st, v);
        scan.filename = v;
        if (aDsp) print("MIME-Filename: %s\r\n", v.c_str());
      }
    }
    int r = 0;
    if (MimeOpener(line)) {
      r = MimeBlock(in, std::string(line), scan);
      if (r == 2) break;
    } else if (Begins(line, "=ybegin ")) {
      r = YencAttachment(in, line, scan);
    } else if (Begins(line, "begin ")) {
      r = UuAttachment(in, line, scan);
    }
    if (r < 0) {
      result = -1;
      break;
    }
  }
  AdReaderDetach(st);
  // A failed or duplicate attachment leaves its data in the temporary file.
  plat::RemoveFile(TempPath());
  return result;
}
