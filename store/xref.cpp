#include "store/xref.h"

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "core/header_scan.h"
#include "core/tracked.h"
#include "platform/files.h"

namespace {

constexpr size_t kCopyBlock = 1 << 16;

// Copies `in` from its position to its end into `out`.
bool CopyRest(FILE* in, FILE* out) {
  std::string block(kCopyBlock, '\0');
  for (;;) {
    size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n > 0 && std::fwrite(block.data(), 1, n, out) != n) return false;
    if (n < block.size()) return !std::ferror(in);
  }
}

}  // namespace

int SetOwnXref(const std::string& file, std::string_view server, std::string_view group, long number,
               std::string_view held) {
  std::string read;
  int64_t size = 0;
  if (held.empty() && !plat::ReadHead(file, kHeaderScanMax, read, size)) return -1;
  const std::string_view head = held.empty() ? std::string_view(read) : held.substr(0, kHeaderScanMax);

  // The header lines up to the empty line, or up to the last whole line
  // looked at; `used` bytes of the file are replaced by `out`.
  std::string out;
  size_t used = 0;
  bool in_xref = false, replaced = false;
  for (size_t nl; (nl = head.find('\n', used)) != std::string::npos;) {
    std::string_view line(head.data() + used, nl + 1 - used);
    std::string_view bare = line.substr(0, line.size() - 1);
    bool crlf = !bare.empty() && bare.back() == '\r';
    if (crlf) bare.remove_suffix(1);
    if (bare.empty()) break;
    used = nl + 1;
    bool folded = bare.front() == ' ' || bare.front() == '\t';
    if (!folded) in_xref = HeaderNameIs(bare, "Xref");
    if (!in_xref) {
      out.append(line);
    } else if (!folded && !replaced) {
      out.append("Xref: ").append(server).append(" ").append(group).append(":").append(std::to_string(number));
      out.append(crlf ? "\r\n" : "\n");
      replaced = true;
    }
  }
  if (!replaced || head.substr(0, used) == out) return 0;

  // The rewritten copy replaces the article only when it is whole.
  const std::string tmp = file + ".xref";
  FILE* in = held.empty() ? copen(file.c_str(), "rb") : nullptr;
  FILE* o = in || !held.empty() ? copen(tmp.c_str(), "wb") : nullptr;
  bool ok = o && std::fwrite(out.data(), 1, out.size(), o) == out.size();
  if (held.empty()) {
    ok = ok && fseeko(in, off_t(used), SEEK_SET) == 0 && CopyRest(in, o);
  } else {
    const std::string_view rest = held.substr(used);
    ok = ok && std::fwrite(rest.data(), 1, rest.size(), o) == rest.size();
  }
  if (in) cclose(in);
  if (o && cclose(o) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), file.c_str()) == 0) return 0;
  if (o) plat::RemoveFile(tmp);
  return -1;
}
