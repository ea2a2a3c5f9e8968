// Reading a group's header files back (formats in store/xover.cpp): header
// lines by number range; the message-id of one header number; and the
// overview line built from an article file:
//   "%ld\t" Subject \t From \t Date \t Message-ID \t References \t bytes \t
//   Lines \t (empty) \t Newsgroups \t CR LF
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "core/header_scan.h"
#include "core/log.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "store/groups.h"
#include "store/xover.h"

OrderHandler order_download_handler = nullptr;

namespace {

constexpr size_t kChunk = 1 << 17;

// Reads the index entry `i`; false when it is past the end or unreadable.
bool IndexEntry(FILE* idx, int64_t i, int32_t& off) {
  unsigned char b[4];
  if (fseeko(idx, i * 4, SEEK_SET) != 0 || std::fread(b, 4, 1, idx) != 1) return false;
  off = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

// The first offset of an entry from `i` to `lim` that still has a line,
// or -1 when none has.
int64_t FirstLive(FILE* idx, int64_t i, int64_t lim) {
  for (int32_t off; i <= lim && IndexEntry(idx, i, off); ++i)
    if (off >= 0) return off;
  return -1;
}

// Turns whole header lines of `data` into overview lines for a newsreader:
// '*' lines (expired) are left out, '+' lines lose their prefix and TAB.
// Where a line keeps only its number and `fields` fields: the position of
// the tab that starts the first field to drop, or nullptr when there is none.
const char* FieldCut(const char* p, const char* end, int fields) {
  for (int tabs = 0; tabs <= fields; ++tabs) {
    const void* t = std::memchr(p, '\t', size_t(end - p));
    if (!t) return nullptr;
    p = static_cast<const char*>(t) + 1;
  }
  return p - 1;
}

void Filter(std::string_view data, std::string& out, int fields) {
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* next = nl ? nl + 1 : end;
    if (*p != '*') {
      const char* from = p;
      if (*p == '+' && size_t(next - p) >= kHeadPrefixLen) from += kHeadPrefixLen;
      const char* cut = fields > 0 && nl ? FieldCut(from, nl, fields) : nullptr;
      if (cut)
        out.append(from, size_t(cut - from)).append("\r\n");
      else
        out.append(from, size_t(next - from));
    }
    p = next;
  }
}

// Read buffer of the header file: its first `len` bytes are the start of a
// line read but not yet complete. Not zero-filled when it grows (a string
// would clear every chunk before the read overwrites it).
struct Carry {
  std::unique_ptr<char[]> data;
  size_t cap = 0, len = 0;
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  void clear() { len = 0; }
  // Room for `more` bytes after the carried ones.
  char* Room(size_t more) {
    if (len + more > cap) {
      std::unique_ptr<char[]> bigger(new char[len + more]);
      if (len) std::memcpy(bigger.get(), data.get(), len);
      data = std::move(bigger);
      cap = len + more;
    }
    return data.get() + len;
  }
};

// Reads up to `want` bytes from `fd` into `to`; fewer only at the end of the
// file, -1 on a read error.
ssize_t ReadUpTo(int fd, char* to, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, to + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got ? ssize_t(got) : -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Reads the next whole lines from the file position of `fd` (at most
// `remaining` bytes, the partial last line included when the count ends
// there) and appends their overview form to `out`. `carry` holds the start of
// a line read but not yet complete; the bytes in it were already taken from
// `remaining`. False at an end of file before the count was used up.
bool NextChunk(int fd, long& remaining, std::string& out, Carry& carry, int fields) {
  size_t want = size_t(std::min<long>(remaining, long(kChunk)));
  ssize_t got = want ? ReadUpTo(fd, carry.Room(want), want) : 0;
  if (got < 0) got = 0;
  carry.len += size_t(got);
  remaining -= long(got);
  bool eof = size_t(got) < want;
  std::string_view data(carry.data.get(), carry.len);
  size_t whole = data.size();
  if (!eof && remaining > 0) {
    size_t nl = data.rfind('\n');
    // Without a line end the line goes on in the next chunk.
    whole = nl == std::string_view::npos ? 0 : nl + 1;
  }
  Filter(data.substr(0, whole), out, fields);
  carry.len -= whole;
  if (carry.len) std::memmove(carry.data.get(), carry.data.get() + whole, carry.len);
  return !eof;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) cclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens the header file of group `n` at the line of `first` and gives the
// byte count up to the end of `last`. 0 ready, 1 nothing to send, -1 error.
int OpenRange(int n, long first, long last, File& head, long& count) {
  std::string idx_path = GroupFile(grp[n].grp_name, "x-idx.dat");
  std::string head_path = GroupFile(grp[n].grp_name, "x-head.dat");
  File idx(copen(idx_path.c_str(), "rb"));
  if (!idx) {
    eprint("XoverLocal(): Cannot open Local Xover-Idx-File(%s)\r\n", idx_path.c_str());
    return -1;
  }
  int64_t entries = plat::FileSize(idx_path) / 4;
  int64_t a = first - grp[n].grp_headmin, e = last - grp[n].grp_headmin + 1;
  if (a >= entries) {
    eprint("XoverLocal(): XA-Index larger than filesize(%s)[%ld-%ld]\r\n", idx_path.c_str(), long(a), long(entries));
    return -1;
  }
  int64_t xa = FirstLive(idx.get(), a, e - 1);
  if (xa < 0) return 1;  // every line of the range was dropped
  int64_t head_size = plat::FileSize(head_path);
  int64_t xe = -1;
  if (last < grp[n].grp_headmax) {
    if (e >= entries) {
      eprint("XoverLocal(): XE-Index larger than filesize(%s)[%ld-%ld]\r\n", idx_path.c_str(), long(e), long(entries));
      return -1;
    }
    xe = FirstLive(idx.get(), e, entries - 1);
  }
  if (xe < 0) xe = head_size;
  head.reset(copen(head_path.c_str(), "rb"));
  if (!head) {
    eprint("XoverLocal(): Cannot open Local Xover-Header-File(%s)\r\n", head_path.c_str());
    return -1;
  }
  if (xa > head_size) {
    eprint("XApos > HeaderFileSize [%ld-%ld]\r\n", long(xa), long(head_size));
    return -1;
  }
  if (xe > head_size) {
    eprint("XEpos > HeaderFileSize [%ld-%ld]\r\n", long(xe), long(head_size));
    return -1;
  }
  // The header file is read through its descriptor from here on.
  if (::lseek(fileno(head.get()), off_t(xa), SEEK_SET) != off_t(xa)) {
    eprint("XoverLocal(): Seek first header failed[%ld-%ld]\r\n", long(xa), long(xe));
    return -1;
  }
  count = long(xe - xa);
  // The whole range is read next: ask for all of it at once instead of
  // letting readahead of a freshly opened file start small.
  if (xe > xa) ::posix_fadvise(fileno(head.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
  return xe > xa ? 0 : 1;
}

}  // namespace

int XoverLocal(std::string_view group, long first, long last, std::string& out, int fields) {
  int n = GetGroupNumber(group);
  if (n == 0) {
    eprint("XoverLocal: Group not found (%s)\r\n", std::string(group).c_str());
    return -1;
  }
  first = std::max(first, grp[n].grp_headmin);
  last = std::min(last, grp[n].grp_headmax);
  File head;
  long remaining = 0;
  if (first > last) return 0;
  int result = OpenRange(n, first, last, head, remaining);
  if (result != 0 || !head) return result < 0 ? -1 : 0;
  out.reserve(out.size() + size_t(remaining));
  Carry carry;
  int fd = fileno(head.get());
  while (remaining > 0)
    if (!NextChunk(fd, remaining, out, carry, fields) && remaining > 0) {
      eprint("Unexpected end in header-file during send! (%s)\r\n", std::string(group).c_str());
      break;
    }
  return 0;
}

int XmanGetMsgId(std::string_view group, long number, std::string& res_msgid, long& res_lines) {
  auto fail = [&](const char* why) {
    eprint("XmanGetMsgId(%s,%ld): Error [%s]\r\n", std::string(group).c_str(), number, why);
    return -1;
  };
  int n = GetGroupNumber(group);
  if (n == 0) return fail("Cannot read group data");
  if (number < grp[n].grp_headmin || number > grp[n].grp_headmax) return 1;
  // One read of the entry and one of the line: this runs for every article
  // a newsreader asks for by number.
  std::string entry, line;
  if (!plat::ReadAt(GroupFile(grp[n].grp_name, "x-idx.dat"), int64_t(number - grp[n].grp_headmin) * 4, 4, entry))
    return fail("Cannot open index-file");
  if (entry.size() != 4) return fail("fread on Index failed");
  const auto* b = reinterpret_cast<const unsigned char*>(entry.data());
  int32_t off = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  if (off < 0) return fail("Fseek on header-file failed");
  if (!plat::ReadAt(GroupFile(grp[n].grp_name, "x-head.dat"), off, 8000, line)) return fail("Cannot open header-file");
  if (line.empty()) return fail("cannot read the header-line");
  if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  std::string_view l(line);
  // An expired line ('*') keeps its fields; only its first mark differs.
  if ((l.front() == '+' || l.front() == '*') && l.size() >= kHeadPrefixLen) l.remove_prefix(kHeadPrefixLen);
  std::string_view field[8];
  for (int i = 0; i < 8; ++i) {
    size_t tab = l.find('\t');
    if (tab == std::string_view::npos && i < 7) return fail("Tab missing in Header-line");
    field[i] = l.substr(0, tab);
    l.remove_prefix(tab == std::string_view::npos ? l.size() : tab + 1);
  }
  std::string_view id = field[4];
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  res_msgid.assign(id);
  res_lines = std::strtol(std::string(field[7]).c_str(), nullptr, 10);
  return 0;
}

int OrderDownload(std::string_view group, std::string_view msgid, long lines) {
  if (!order_download_handler) {
    eprint("OrderDownload(%s): No download queue - %s not ordered.\r\n", std::string(group).c_str(),
           std::string(msgid).c_str());
    return -1;
  }
  return order_download_handler(std::string(group).c_str(), std::string(msgid).c_str(), lines);
}

int OrderByArticle(std::string_view group, long number) {
  std::string msgid;
  long lines = 0;
  int rc = XmanGetMsgId(group, number, msgid, lines);
  if (rc != 0) return rc;
  return OrderDownload(group, msgid, lines);
}

// ---- overview line of an article file ----

namespace {

// An overview field: TABs would split the line, and a value whose line did
// not end within the header read is marked.
std::string OverviewField(const HeaderField& f) {
  if (f.found && !f.complete) return "<no-lf>";
  std::string v = f.value;
  for (char& c : v)
    if (c == '\t') c = '_';
  return v;
}

}  // namespace

int ReadMsgXover(const char* file, MsgXover& out) {
  out.line.clear();
  out.msgid.clear();
  out.groups.clear();
  out.length = 0;
  out.non_approved = 0;
  out.text.clear();
  std::string& h = out.text;
  int64_t size = 0;
  if (!plat::ReadHead(file, 8192, h, size)) {
    if (!plat::FileExists(file)) return 1;
    eprint("\r\n! Xover-Cannot read file: %s\n", file);
    return 2;
  }
  if (h.empty()) {
    eprint("\r\n! Empty file: (%s)\r\n", file);
    return 3;
  }
  out.length = long(size);
  const char* base = std::strrchr(file, '/');
  long number = std::strtol(base ? base + 1 : file, nullptr, 10);
  enum { kSubject, kFrom, kDate, kMsgId, kRefs, kLines, kGroups, kApproved };
  static constexpr std::array<std::string_view, 8> kNames = {"Subject",    "From",  "Date",       "Message-ID",
                                                             "References", "Lines", "Newsgroups", "Approved"};
  auto fields = ScanHeaders(h, kNames);
  std::string subject = OverviewField(fields[kSubject]);
  std::string from = OverviewField(fields[kFrom]);
  std::string date = OverviewField(fields[kDate]);
  out.msgid = fields[kMsgId].found ? OverviewField(fields[kMsgId]) : "<-No Message-ID->";
  std::string refs = OverviewField(fields[kRefs]);
  std::string lines = fields[kLines].found ? OverviewField(fields[kLines]) : "0";
  out.groups = OverviewField(fields[kGroups]);
  if (out.groups.find("moderated") != std::string::npos && !fields[kApproved].found) out.non_approved = -1;
  out.line = std::to_string(number) + "\t" + subject + "\t" + from + "\t" + date + "\t" + out.msgid + "\t" + refs +
             "\t" + std::to_string(out.length) + "\t" + lines + "\t\t" + out.groups + "\t\r\n";
  return 0;
}
