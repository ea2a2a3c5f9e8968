// The data base of articles.
//
// "!datainfo.dat" (base folder): three lines, each a number and a comment:
//   "%ld (actfile)\r\n"  the current data file
//   "%ld (actpos)\r\n"   offset of the next record
//   "%ld (maxpos)\r\n"   size of the current data file
// It is rewritten in place with one write after every stored article; a
// crash leaves the previous or the new state whole, and after the previous
// one the next article overwrites what was written beyond it.
// "!datactr.dat": counter of data file numbers (1..9,999,999, then 1 again).
//
// "b%07ld.dat": created at base_maxlen megabytes of filler (dots, CR LF every
// 64 bytes), records from offset 0:
//   "#! rhead %ld,%ld,%ld\t" store time, group code, article number, then the
//                           article's overview line (ends in CR LF)
//   "#! rnews %ld\r\n"      the article's length ("#! rdels" when deleted)
//   the article bytes, as stored in a group article file (dots doubled)
// and after the last record the end line "#! eof\r\n", which the next record
// overwrites. A record's place in the index is the offset of its head line.
// An article larger than a whole data file still goes into one new file,
// which grows past its preallocated size; the next article starts another.
#include "store/base_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_files.h"
#include "store/article_record.h"
#include "store/groups.h"

long data_insert = 0;
int64_t data_actlen = 1000;
int64_t data_maxlen = 0;

namespace {

int data_fd = -1;
plat::StateFile info_file;

std::string InfoPath() { return plat::PathIn(plat::Dir::Base, "!datainfo.dat"); }

void CloseData() {
  if (data_fd >= 0) ::close(data_fd);
  data_fd = -1;
  info_file.Close();
}

bool WriteAt(int fd, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
    off += w;
  }
  return true;
}

bool WriteInfo() {
  char text[128];
  int len = std::snprintf(text, sizeof text, "%ld (actfile)\r\n%lld (actpos)\r\n%lld (maxpos)\r\n", data_insert,
                          (long long)data_actlen, (long long)data_maxlen);
  return info_file.Write(InfoPath(), std::string_view(text, size_t(len)));
}

// Creates data file `number` exclusively at full size. 0, -8 create, -5 fill.
int CreateDataFile(long number, int& fd_out) {
  std::string path = DataFilePath(number);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? 1 : -8;
  int64_t size = BaseFileSize();
  char piece[8192];
  for (size_t i = 0; i < sizeof piece; ++i) piece[i] = (i % 64 == 62) ? '\r' : (i % 64 == 63) ? '\n' : '.';
  for (int64_t off = 0; off < size; off += int64_t(sizeof piece)) {
    size_t n = size_t(std::min<int64_t>(int64_t(sizeof piece), size - off));
    if (!WriteAt(fd, piece, n, off)) {
      eprint("WriteNewData(): Error in writing empty data-file.\r\n");
      ::close(fd);
      ::unlink(path.c_str());
      return -5;
    }
  }
  fd_out = fd;
  return 0;
}

// Starts the next data file. 0 or the failure code.
int NewDataFile() {
  CloseData();
  // A number whose file still exists (wrapped or reset counter) is skipped:
  // an existing data file is never truncated.
  for (int tries = 0; tries < 1000; ++tries) {
    long n = CreateNumber(plat::DirPath(plat::Dir::Base), "!datactr.dat", 0, 0);
    if (n < 0) {
      eprint("DataNewArticle() Cannot create new data file counter (%d) !\r\n", int(n));
      return -7;
    }
    if (n > 9999999) {
      n = 1;
      CreateNumber(plat::DirPath(plat::Dir::Base), "!datactr.dat", 2, 1);
    }
    int fd = -1;
    int r = CreateDataFile(n, fd);
    if (r == 1) continue;
    if (r == -8) {
      eprint("DataNewArticle() Cannot create new data file (w+b) (%d) !\r\n", errno);
      return -8;
    }
    if (r != 0) return r;
    data_fd = fd;
    data_insert = n;
    data_maxlen = BaseFileSize();
    data_actlen = 0;
    return 0;
  }
  eprint("DataNewArticle() Cannot create new data file (w+b) (%d) !\r\n", EEXIST);
  return -8;
}

bool ReadLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    line += char(c);
    if (c == '\n') return true;
    if (line.size() > 20000) return false;
  }
  return !line.empty();
}

}  // namespace

std::string DataFilePath(long number) {
  char name[32];
  std::snprintf(name, sizeof name, "b%07ld.dat", number);
  return plat::PathIn(plat::Dir::Base, name);
}

int64_t BaseFileSize() {
  long mb = base_maxlen < 1 ? 1 : (base_maxlen > 2000 ? 2000 : base_maxlen);
  return int64_t(mb) * 1048576;
}

int BaseInit() {
  CloseData();
  std::string text;
  if (!plat::ReadFile(InfoPath(), text)) {
    bool lost = false;
    for (int g = 1; g <= group_anz; ++g)
      if (grp[g].grp_base && grp[g].grp_anz > 0) lost = true;
    if (lost)
      eprint("BaseInit: First Start  - cannot find datainfo [%d]! Database lost!\r\n", errno);
    else
      print("BaseInit: No base files found.\r\n");
    data_actlen = 1000;
    data_maxlen = 0;
    return 0;
  }
  auto lines = plat::SplitLines(text);
  static const char* const kMissing[] = {"DataInit(): Cannot read first line.\r\n",
                                         "DataInit(): Cannot read second line.\r\n",
                                         "DataInit(): Cannot read third line.\r\n"};
  int64_t v[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    if (i >= lines.size() || lines[i].empty() || !std::isdigit((unsigned char)lines[i][0])) {
      eprint("%s", kMissing[i]);
      eprint("DataNewArticle: CANNOT READ THE STATUS OF DATABASE - REPAIR ! \r\n");
      stop_sucking = 2;
      return 1;
    }
    v[i] = std::strtoll(lines[i].c_str(), nullptr, 10);
  }
  data_insert = long(v[0]);
  data_actlen = v[1];
  data_maxlen = v[2];
  std::string path = DataFilePath(data_insert);
  data_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (data_fd < 0) {
    eprint("DataInit(): Cannot open the actual data file(%s). REPAIR ! \r\n", path.c_str());
    eprint("DataNewArticle: CANNOT READ THE STATUS OF DATABASE - REPAIR ! \r\n");
    stop_sucking = 2;
    return 1;
  }
  return 0;
}

void BaseShutdown() { CloseData(); }

int BaseNewArticle(const char* file, int group, long number, std::string_view msgid, std::string_view xover,
                   std::string_view whole) {
  std::string id(msgid);
  int in = -1;
  int64_t len = int64_t(whole.size());
  if (whole.empty()) {
    in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      eprint("DataNewArticle(): Cannot open the new message (%s) [%s]\r\n", file, id.c_str());
      return -1;
    }
    struct stat st {};
    ::fstat(in, &st);
    len = st.st_size;
  }
  if (len == 0) {
    if (in >= 0) ::close(in);
    eprint("DataNewArticle(): New message is empty. skipped (%s)\r\n", file);
    return -1;
  }
  long code = group >= 1 && group <= group_anz ? grp[group].grp_code : 0;
  char head[64];
  std::snprintf(head, sizeof head, "#! rhead %ld,%ld,%ld\t", long(std::time(nullptr)), code, number);
  std::string lines = std::string(head);
  lines += xover;
  if (lines.empty() || lines.back() != '\n') lines += "\r\n";
  char size_line[48];
  std::snprintf(size_line, sizeof size_line, "#! rnews %lld\r\n", (long long)len);
  lines += size_line;
  static const char kEnd[] = "#! eof\r\n";

  if (data_fd < 0 || data_actlen + len + int64_t(lines.size()) + int64_t(sizeof kEnd - 1) > data_maxlen) {
    int r = NewDataFile();
    if (r != 0) {
      if (in >= 0) ::close(in);
      return r;
    }
  }
  int64_t start = data_actlen;
  int64_t off = start + int64_t(lines.size());
  if (!whole.empty()) {
    // The record and the end line in one write.
    off += len;
    lines += whole;
    lines.append(kEnd, sizeof kEnd - 1);
    if (!WriteAt(data_fd, lines.data(), lines.size(), start)) {
      eprint("CopyToData(): Error in writing data-file.\r\n");
      return -5;
    }
  } else {
    if (!WriteAt(data_fd, lines.data(), lines.size(), start)) {
      eprint("CopyToData(): Error in writing #! headers [%d].\r\n", errno);
      ::close(in);
      return -3;
    }
    char buf[1 << 16];
    for (int64_t done = 0; done < len;) {
      ssize_t n = ::read(in, buf, size_t(std::min<int64_t>(sizeof buf, len - done)));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        eprint("CopyToData(): Error in reading back the file.\r\n");
        ::close(in);
        return -4;
      }
      if (!WriteAt(data_fd, buf, size_t(n), off)) {
        eprint("CopyToData(): Error in writing data-file.\r\n");
        ::close(in);
        return -5;
      }
      off += n;
      done += n;
    }
    ::close(in);
    if (!WriteAt(data_fd, kEnd, sizeof kEnd - 1, off)) {
      eprint("CopyToData(): Error in writing #! headers [%d].\r\n", errno);
      return -3;
    }
  }
  int64_t saved = data_actlen;
  data_actlen = off;
  if (!WriteInfo()) {
    data_actlen = saved;
    eprint("DataNewArticle: FATAL ABORT - cannot rewrite datainfo [%d]!\r\n", errno);
    return -6;
  }
  ArticleRecord rec;
  int f = ArticleFind(id, rec);
  if (f < 0) {
    eprint("DataNewArticle: Error (%ld) in MsgTree - REPAIR !\r\n", long(f));
    return -9;
  }
  const char* gname = group >= 1 && group <= group_anz ? grp[group].grp_name.c_str() : "?";
  rec.status = (rec.status & ~kStFile) | kStBase;
  rec.group = -int32_t(data_insert);
  rec.number = -int32_t(start);
  if (int step = ArticleWrite(id, rec); step != 0) {
    static const char* const kFail[] = {"DataNew: Update(1) MsgTree failed! (%s)[%s]\r\n",
                                        "DataNew: Update(2) MsgTree failed! (%s)[%s]\r\n",
                                        "DataNew: Update(3) MsgTree failed! (%s)[%s]\r\n"};
    eprint(kFail[step - 1], gname, id.c_str());
    return -9 - step;
  }
  return 0;
}

int DataGetArticle(int mode, std::string_view msgid, std::string_view group, BaseArticle& out) {
  out = {};
  if (mode != 2) {
    eprint("DataGetArticle(): mode %d (ni)\r\n", mode);
    return -1;
  }
  if (msgid.empty()) {
    eprint("DataGetArticle: MessageId is NULL \r\n");
    return -1;
  }
  std::string id(msgid);
  ArticleRecord rec;
  int f = ArticleFind(id, rec);
  if (f <= 0) {
    eprint("DataGetArticle: MessageId not found (%s) [%ld]\r\n", id.c_str(), long(f));
    return -1;
  }
  bool expired = rec.status & kStExpired;
  if (!(rec.status & kStBase)) {
    // The record's group holds the article under the record's number; the
    // given group is only a fallback for a code no longer in the table.
    int g = 0;
    if (rec.group > 0)
      for (int i = 1; i <= group_anz && !g; ++i)
        if (grp[i].grp_code == rec.group) g = i;
    std::string gname = g ? grp[g].grp_name : std::string(group);
    long number = 0;
    if (rec.status & kStFile) {
      number = rec.number;
    } else {
      number = ArticleNumberOfId(gname, id);
    }
    if (!g && rec.group > 0 && GetGroupNumber(group) == 0) {
      eprint("DataGetArticle: Cannot find group code(#%d)\r\n", int(rec.group));
      return 1;
    }
    out.base_fname = ArticleFilePath(gname, number);
    out.base_fp = number > 0 ? copen(out.base_fname.c_str(), "rb") : nullptr;
    if (!out.base_fp) {
      if (expired)
        wprint("DataGetArticle: Cannot open group single message file(%s [code:%d])\r\n", out.base_fname.c_str(),
               errno);
      else
        eprint("DataGetArticle: Cannot open group single message file(%s [code:%d])\r\n", out.base_fname.c_str(),
               errno);
      return 1;
    }
    // The size of the file just opened, without a second lookup of its name.
    struct stat st {};
    out.base_length = ::fstat(fileno(out.base_fp), &st) == 0 ? long(st.st_size) : long(plat::FileSize(out.base_fname));
    return 0;
  }
  long file = -long(rec.group);
  long offset = -long(rec.number);
  if (rec.group >= 0 || rec.number > 0) {
    eprint("DataGetArticle: Invalid DataTree Entry:  file:%d, offset:%d\r\n", int(file), int(offset));
    return -2;
  }
  out.base_fname = DataFilePath(file);
  out.base_fp = copen(out.base_fname.c_str(), "rb");
  if (!out.base_fp) {
    int e = errno;
    if (expired) {
      print("DataGetArticle: Cannot open (expired) base file (%s)[err#%d]:  file:%d, offset:%d\r\n",
            out.base_fname.c_str(), e, int(file), int(offset));
      return 9;
    }
    if (e == ENOENT)
      wprint("DataGetArticle: Cannot open (expired) base file (%s)[err#%d]:  file:%d, offset:%d\r\n",
             out.base_fname.c_str(), e, int(file), int(offset));
    else
      eprint("DataGetArticle: Cannot open base file (%s)[err#%d]:  file:%d, offset:%d\r\n", out.base_fname.c_str(), e,
             int(file), int(offset));
    return -3;
  }
  auto fail = [&](int code, const char* text) {
    cclose(out.base_fp);
    out.base_fp = nullptr;
    if (expired && code != -5) {
      print(text, int(file), int(offset));
      return 9;
    }
    eprint(text, int(file), int(offset));
    return code;
  };
  if (::fseeko(out.base_fp, off_t(offset), SEEK_SET) != 0)
    return fail(-4, "DataGetArticle: Cannot seek data file:  file:%d, offset:%d\r\n");
  std::string line;
  if (!ReadLine(out.base_fp, line) || line.rfind("#! rhead ", 0) != 0)
    return fail(-5, "DataGetArticle: Cannot find first header:  file:%d, offset:%d\r\n");
  if (!ReadLine(out.base_fp, line))
    return fail(-6, "DataGetArticle: Cannot find second header:  file:%d, offset:%d\r\n");
  if (line.rfind("#! rnews ", 0) != 0)
    return fail(-6, "DataGetArticle: Invalid position (Not #!head):  file:%d, offset:%d\r\n");
  out.base_length = std::strtol(line.c_str() + 9, nullptr, 10);
  return 0;
}

void BaseGetNumbers(long& base_nrmin, long& base_nrmax) {
  base_nrmin = 1;
  base_nrmax = 0;
  bool any = false;
  for (const auto& name : plat::ScanDir(plat::DirPath(plat::Dir::Base), "b*.dat", plat::ScanKind::Files)) {
    long n = std::strtol(name.c_str() + 1, nullptr, 10);
    if (n <= 0) continue;
    if (!any || n < base_nrmin) base_nrmin = n;
    if (!any || n > base_nrmax) base_nrmax = n;
    any = true;
  }
}
