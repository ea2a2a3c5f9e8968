// File-system services on Linux (see files.h for the rules they keep).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Handed to posix_spawnp so that a spawned program inherits this process's environment.
extern char** environ;

namespace plat {

namespace {

// Owns one descriptor and closes it when the scope ends. Copying is deleted so the same descriptor
// is never closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Copies a file to a new target (never over an existing one).
int CopyNew(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat st {};
  if (fstat(in.fd, &st) != 0) return errno;
  // O_EXCL makes the open fail with EEXIST when the target already exists. The source's permission
  // bits are carried over.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.fd < 0) return errno;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a failed read or write the partial target is removed before the error is returned.
      int e = errno;
      ::unlink(to.c_str());
      return e;
    }
    if (n == 0) break;
    if (!WriteAll(out.fd, std::string_view(buf, size_t(n)))) {
      int e = errno;
      ::unlink(to.c_str());
      return e;
    }
  }
  // The copy is flushed to disk before MoveNoReplace deletes the source.
  if (::fsync(out.fd) != 0) return errno;
  return 0;
}

// Folds ASCII letters only; other bytes are returned unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Byte order, with digit runs compared by value ("a2" < "a10").
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // When both strings reach a digit run, the runs are compared as numbers rather than byte by
    // byte.
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // Leading zeros are skipped, but at least one digit is kept, so "000" is compared as "0".
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      size_t la = ie - is, lb = je - js;
      // A longer significant run is the larger number, so "a9" sorts before "a10".
      if (la != lb) return la < lb;
      int c = a.compare(is, la, b, js, lb);
      if (c != 0) return c < 0;
      // For equal values, fewer leading zeros sort first, so "a1" sorts before "a01".
      if (ie - i != je - j) return (ie - i) < (je - j);
      i = ie;
      j = je;
      continue;
    }
    // Bytes are compared as unsigned values, so bytes of 0x80 and above sort after ASCII.
    if (a[i] != b[j]) return (unsigned char)a[i] < (unsigned char)b[j];
    ++i;
    ++j;
  }
  // When one string is a prefix of the other, the shorter one sorts first.
  return (a.size() - i) < (b.size() - j);
}

}  // namespace

// Short writes are continued and EINTR is retried. The function returns false with errno set on
// any other failure.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

// Each prefix that ends before a '/' is created in turn, so "a/b/c" creates "a", then "a/b", then
// "a/b/c". Starting at 1 avoids an empty name when the path is absolute.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      // Existing parts are accepted here. The final IsDirectory check rejects a path whose last
      // part exists as a plain file.
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return IsDirectory(path);
}

// Returns 0 on success, otherwise the errno value.
int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int MoveNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting the target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // EINVAL or ENOSYS means the no-replace rename is unsupported there. link() also fails with
  // EEXIST on an existing target, and the source name is removed afterwards.
  if (e == EINVAL || e == ENOSYS) {
    // File systems without no-replace renames: link keeps the same guarantee.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    e = errno;
    if (e == EEXIST) return e;
    if (e != EXDEV && e != EPERM) return e;
  }
  // Only a move across file systems continues to the copy.
  if (e != EXDEV) return e;
  // The copy also refuses an existing target. The source is removed only after the copy succeeded
  // and was flushed.
  int c = CopyNew(from, to);
  if (c != 0) return c;
  ::unlink(from.c_str());
  return 0;
}

// Returns -1 when the path cannot be examined.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

// '?' matches any one character and '*' matches any run of characters; letters match regardless of
// ASCII case.
bool WildMatch(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || Lower(p[pi]) == Lower(n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars may match nothing, so "abc*" matches "abc".
  return pi == p.size();
}

std::vector<std::string> ScanDir(const std::string& dir, std::string_view pattern, ScanKind kind) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!WildMatch(pattern, name)) continue;
    if (kind != ScanKind::Any) {
      // The type comes from stat(), so a symbolic link counts as the kind of thing it points to.
      bool isdir = IsDirectory(dir + "/" + name);
      if ((kind == ScanKind::Dirs) != isdir) continue;
    }
    out.push_back(std::move(name));
  }
  ::closedir(d);
  // The result is in natural order, so "log2" comes before "log10".
  std::sort(out.begin(), out.end(), NaturalLess);
  return out;
}

bool ReadFile(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  // The output is cleared only after a successful open. A read error can leave partial contents in
  // it.
  out.clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, size_t(n));
  }
}

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  std::string tmp = path + ".tmp~";
  struct stat st {};
  // An existing file keeps its permission bits, and `mode` applies only to a new file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;  // keep 0600 files 0600
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.fd < 0) return false;
    ::fchmod(fd.fd, mode);
    if (!WriteAll(fd.fd, data) || (sync && ::fsync(fd.fd) != 0)) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  // rename() swaps in the complete new contents in one step, so readers never see a half-written
  // file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadAt(const std::string& path, int64_t off, size_t max, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  // Fewer bytes than `max` come back when the file ends first; the string is cut to what was
  // actually read.
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd.fd, out.data() + got, max - got, off_t(off + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return true;
}

bool ReadHead(const std::string& path, size_t max, std::string& out, int64_t& size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return false;
  size = int64_t(st.st_size);
  // `size` is the length at open time, and at most `max` bytes of the start are read.
  out.resize(std::min(max, size_t(st.st_size)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shorter than it was a moment ago
    got += size_t(n);
  }
  out.resize(got);
  return true;
}

namespace {

// One write at offset 0 (within one page, so a signal cannot stop it half
// way), then the cut of a longer old text; `size` is the length before and after.
bool WriteInPlace(int fd, std::string_view data, int64_t& size) {
  if (::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size())) return false;
  // The file is truncated only when the old text was longer; a write of the same size or longer
  // leaves nothing to cut.
  if (size > int64_t(data.size()) && ::ftruncate(fd, off_t(data.size())) != 0) return false;
  size = int64_t(data.size());
  return true;
}

}  // namespace

bool OverwriteFile(const std::string& path, std::string_view data, unsigned mode) {
  // The 4096-byte limit keeps the write within one page. No O_TRUNC is used, so the old text
  // remains until the new text lands over it.
  if (data.size() > 4096) {
    errno = EFBIG;
    return false;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return false;
  int64_t size = int64_t(st.st_size);
  return WriteInPlace(fd.fd, data, size);
}

// The descriptor stays open between calls for the same path, and the file is opened and measured
// again only after a change of path or a failure.
bool StateFile::Write(const std::string& path, std::string_view data, unsigned mode) {
  if (data.size() > 4096) {
    errno = EFBIG;
    return false;
  }
  if (fd_ >= 0 && path != path_) Close();
  if (fd_ < 0) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      Close();
      return false;
    }
    path_ = path;
    size_ = int64_t(st.st_size);
  }
  if (WriteInPlace(fd_, data, size_)) return true;
  Close();  // opened and measured afresh next time
  return false;
}

// Safe to call when nothing is open, and it also forgets the path.
void StateFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_APPEND puts each write at the current end of the file, even when other writers are appending
  // too.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (fd.fd < 0) return false;
  return WriteAll(fd.fd, data);
}

int OpenLockFile(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

// A non-blocking exclusive flock that fails at once when another process holds the lock. A
// negative descriptor gives false.
bool TryLock(int fd) { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// The file is unlinked while the lock is still held, then closed, which releases the lock.
void CloseLockFile(int fd, const std::string& path) {
  ::unlink(path.c_str());
  ::close(fd);
}

bool DiskSpaceMB(const std::string& path, double& free_mb, double& total_mb) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return false;
  // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
  free_mb = double(s.f_bavail) * double(s.f_frsize) / (1024.0 * 1024.0);
  total_mb = double(s.f_blocks) * double(s.f_frsize) / (1024.0 * 1024.0);
  return true;
}

int SpawnProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the program. The child's pid is returned and is not waited for
  // here.
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return int(pid);
}

// A trailing "\r" is removed from each line, and a final newline does not add an empty line. For
// example, "a\r\nb\n" gives "a" and "b", while "\n" gives a single empty line and empty text gives
// no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t e = end;
    if (e > start && text[e - 1] == '\r') --e;
    lines.emplace_back(text.substr(start, e - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace plat
