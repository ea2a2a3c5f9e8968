// The final name of a decoded attachment, and the file helpers of the
// decoder.
#include "decode/store_file.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "decode/autodecode.h"
#include "decode/codec_kernels.h"
#include "decode/decode_state.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

// Mode "wbx" fails when the file exists, so the old file is removed first; if the name is taken
// again before the open, the result is nullptr.
FILE* CreateTemp(const std::string& path) {
  plat::RemoveFile(path);
  FILE* f = std::fopen(path.c_str(), "wbx");
  // Large attachments: few, large writes (one temporary file is open at a
  // time, so one buffer serves; stdio ignores the size without a buffer).
  static std::vector<char> buffer(1 << 20);
  if (f) std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  return f;
}

uint32_t FileCrc(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  // The register is preset to all ones and inverted at the end. An unreadable file gives 0, the
  // same as a file whose CRC is 0.
  uint32_t reg = 0xFFFFFFFFu;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) reg = Crc32Update(reg, buf, n);
  std::fclose(f);
  return reg ^ 0xFFFFFFFFu;
}

StoreResult StoreTempAs(const std::string& temp, const std::string& dir, const char* base_in, const char* ext_in) {
  StoreResult r;
  plat::MakeDirs(dir);
  // Room for "_NNN" within the 255 bytes a name may have.
  std::string ext = plat::CutUtf8(ext_in, 64);
  // For example, a ".jpg" extension leaves 247 bytes for the base, so base + "_099" + ext fits in
  // 255.
  std::string base = plat::CutUtf8(base_in, 255 - 4 - ext.size());
  const int64_t size = plat::FileSize(temp);
  // n 0 tries the plain name, and 1 to 99 try the numbered names.
  for (int n = 0; n < 100; ++n) {
    char num[8] = "";
    if (n) std::snprintf(num, sizeof num, "_%03d", n);
    r.name = base + num + ext;
    r.path = plat::JoinPath(dir, r.name);
    if (!plat::NameInFolderOk(r.name)) {
      r.kind = StoreResult::Failed;
      return r;
    }
    const int64_t have = plat::RegularFileSizeIn(dir, r.name);
    if (have == -1) {
      int e = plat::MoveIntoFolder(temp, dir, r.name);
      if (e == 0) {
        r.kind = StoreResult::Stored;
        return r;
      }
      // EEXIST means the name has been taken, so the next number is tried; any other error ends
      // the search.
      if (e != EEXIST) {
        r.kind = StoreResult::Failed;
        return r;
      }
    } else if (have == size && FileCompare(r.path, temp) == 0) {
      r.kind = StoreResult::Duplicate;
      return r;
    }
    if (iDsp && !aDsp) print("%03d ", n);
  }
  // When all 100 names hold different files, the temporary file is not moved, and the plain name
  // is reported.
  r.kind = StoreResult::Overflow;
  r.name = base + ext;
  r.path = plat::JoinPath(dir, r.name);
  return r;
}

// Returns 0 when the files are equal, 1 for different sizes, 2 for different contents, -1 or -2
// when a file cannot be opened, and -3 or -4 on a read error. The buffers are static and shared
// between calls.
int FileCompare(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  if (!fa) return -1;
  FILE* fb = std::fopen(b.c_str(), "rb");
  if (!fb) {
    std::fclose(fa);
    return -2;
  }
  int r = 0;
  if (plat::FileSize(a) != plat::FileSize(b)) r = 1;
  static char ba[8192], bb[8192];
  while (r == 0) {
    size_t na = std::fread(ba, 1, sizeof ba, fa);
    if (na < sizeof ba && std::ferror(fa)) r = -3;
    size_t nb = std::fread(bb, 1, sizeof bb, fb);
    if (r == 0 && nb < sizeof bb && std::ferror(fb)) r = -4;
    if (r) break;
    if (na != nb || std::memcmp(ba, bb, na) != 0) r = 2;
    // The loop ends when both reads come back empty after equal data.
    if (na == 0) break;
  }
  std::fclose(fa);
  std::fclose(fb);
  return r;
}

int WriteCleanFile(const std::string& path, const CleanCopy& clean) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    eprint("WriteCleanFile: Cannot create new file (%s). [code:%d]\r\n", path.c_str(), errno);
    return -1;
  }
  const size_t n = clean.text.size();
  bool ok = (n == 0 || std::fwrite(clean.text.data(), 1, n, f) == n);
  // fclose is always called, and its result is checked, since buffered data may fail to write only
  // at close.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    eprint("WriteCleanFile: Cannot write to file (%s). [code:%d]\r\n", path.c_str(), errno);
    return -1;
  }
  return 0;
}

// Returns 1 to 5 for the first "\n#!X " whose X is one of "amydf" (a is 1, f is 5). It returns 0
// when there is none, -1 for an unknown size, -2 above 4000000 bytes and -3 for a failed read.
int CheckOldClean(const std::string& path) {
  const int64_t size = plat::FileSize(path);
  if (size < 0) return -1;
  if (size > 4000000) {
    eprint("CheckOldClean(%s): File too large (%d bytes)\r\n", path.c_str(), int(size));
    return -2;
  }
  std::string text;
  if (!plat::ReadFile(path, text)) return -3;
  static const char kKinds[] = "amydf";
  for (size_t at = text.find("\n#!"); at != std::string::npos; at = text.find("\n#!", at + 1)) {
    if (at + 4 < text.size() && text[at + 4] == ' ') {
      // The *k test is needed because strchr also matches the terminating NUL.
      if (const char* k = std::strchr(kKinds, text[at + 3]); k && *k) return int(k - kKinds) + 1;
    }
  }
  return 0;
}

int AppendToFile(FILE* target, FILE* source) {
  static char line[8000];
  // A line longer than the buffer arrives in pieces, which are written in order.
  while (std::fgets(line, sizeof line, source)) {
    if (std::fputs(line, target) < 0) {
      eprint("AppendToFile(): Error in writing to target. Reason: %d\r\n", errno);
      return 1;
    }
  }
  return 0;
}

// The number of lines removed by the last DeleteFromFile that returned 0; other outcomes leave it
// as it was.
long delete_from_result = 0;

int DeleteFromFile(const std::string& file, const std::string& text) {
  std::string data;
  if (!plat::ReadFile(file, data)) return 1;
  // A leading '*' asks for lines that contain the rest of the text; otherwise a line must equal
  // the text, CR and LF aside. For example, "*spam" removes any line containing "spam".
  const bool contains = !text.empty() && text[0] == '*';
  const std::string_view needle = contains ? std::string_view(text).substr(1) : std::string_view(text);
  std::string out;
  long removed = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t e = data.find('\n', pos);
    size_t next = e == std::string::npos ? data.size() : e + 1;
    std::string_view whole(data.data() + pos, next - pos);
    std::string_view line = whole;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (contains ? line.find(needle) != std::string_view::npos : line == needle)
      ++removed;
    else
      out.append(whole);
    pos = next;
  }
  // 2 means no line matched and the file is untouched; 1 means the file could not be read.
  if (removed == 0) return 2;
  const std::string tmp = plat::JoinPath(plat::DirPath(plat::Dir::Data), "DelFile.tmp");
  plat::RemoveFile(tmp);
  if (!plat::WriteFileAtomic(tmp, out, 0644, false)) return -1;
  // The original is removed first because MoveNoReplace does not overwrite; -1, -2 and -3 tell
  // which step failed.
  if (plat::RemoveFile(file) != 0) return -2;
  if (plat::MoveNoReplace(tmp, file) != 0) return -3;
  delete_from_result = removed;
  return 0;
}
