// Attachment decoding: finds yEnc, UU and MIME base64 attachments in an
// article (or a file of articles), decodes each into "decode.tmp" in the
// data folder and gives it its name in the target folder, skipping exact
// duplicates; optionally builds the clean copy of the article.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CleanCopy;

// The "cleandups" word of the bag-reading command: duplicates are cleaned too.
extern int ad_clean_dups;

// --- counters of one import (reset by the caller) ---
extern long rb_read, rb_accepted, rb_duplicate, rb_reject, rb_error, rb_picdup, rb_picerr, rb_emoved;
extern long rb_errmove;

// What became of each attachment, for the operator's listing.
struct DecodedFile {
  std::string path;  // stored (or duplicate) file
  int64_t size = 0;
  std::string verdict;  // "crc ok", "crc mismatch", "size mismatch", "no crc", "duplicate"
};
extern std::vector<DecodedFile> decoded_files;  // the latest ones, oldest first

// What the caller hands to one decode.
struct DecodeInput {
  std::string ad_desdir;       // target folder of the stored attachments
  int64_t ad_length = -1;      // with an open file: the bytes of it to read
  int ad_crcmode = 0;          // describe the stored file with its CRC tag (ad_crcname, ad_crcorig)
  int ad_manual = 0;           // 0 background, 1 joined message, 2 message shown in the reader
  int ad_automatic = 0;        // the download engine decodes
  CleanCopy* clean = nullptr;  // the clean copy to build, or none
};

// What one decode did: the attachments it stored or found already there,
// and the ones it could not decode, with the reason of the last of those.
struct DecodeReport {
  std::vector<DecodedFile> files;
  int failed = 0;
  std::string failure;     // empty when nothing failed
  int yenc_reason = 0;     // the yEnc decoder's reason of that failure, 0 none
  int later_parts = 0;     // later parts of multipart yEnc posts passed over
  std::string ad_desname;  // full path of the last stored attachment
  int ad_errflag = 0;      // problems of this decode
  int ad_warning = 0;
  std::string ad_warntext = "ok";      // "ok" when there is no warning
  std::string ad_crcname, ad_crcorig;  // with ad_crcmode: the name with and without its tag
};

// One decode fed buffer by buffer: the scan goes as far as the blocks given
// so far let it and waits for the next one. Its state is its own, but the
// line reader's buffer and the yEnc decoder's are shared: one Decoder is at
// work at a time.
class Decoder {
 public:
  // input.ad_length: the bytes to read at most (-1 all that is fed).
  Decoder(const DecodeInput& input, DecodeReport& report);
  ~Decoder();  // finishes a decode the caller left
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // False once the scan has ended: further input would be ignored.
  bool Feed(std::string_view block);
  // The same without a copy: where the next input may be written (empty once
  // the scan has ended), then how many bytes were written there.
  std::span<char> Space();
  bool Commit(size_t n);
  // The input ends: decodes what is left and gives the result of
  // AutoDecodeFile. No temporary file is left behind.
  int Finish();

 private:
  class Run;
  std::unique_ptr<Run> run_;
};

// A file decode: opens `path` (or reads `file`) and feeds it to a Decoder.
// 0 scanned to the end; 1 cannot open; -1 the temporary file failed or a
// yEnc decode failed. With `file` open, input.ad_length of it are read.
int AutoDecodeFile(const char* path, FILE* file, const DecodeInput& input, DecodeReport& report);
// Decodes every file of `src` into `des`, moving each to `don` or, with
// errors, to `don` + "-error". Returns the first non-zero AutoDecodeFile.
int AutoDecode(const std::string& src, const std::string& des, const std::string& don);

// 0 identical, 1 different sizes, 2 different content, -1/-2 the first or
// second cannot be opened, -3/-4 read errors.
int FileCompare(const std::string& a, const std::string& b);
// Writes the clean copy: 0 or -1.
int WriteCleanFile(const std::string& path, const CleanCopy& clean);
// 0 no marker line; the kind of the first marker ("a" 1, "m" 2, "y" 3,
// "d" 4, "f" 5); -1 cannot open, -2 too large, -3 read error.
int CheckOldClean(const std::string& path);
// Copies the rest of `source` to `target` line by line: 0 or 1.
int AppendToFile(FILE* target, FILE* source);
// Removes the lines equal to `text` (or containing it after a leading "*").
extern long delete_from_result;
int DeleteFromFile(const std::string& file, const std::string& text);
