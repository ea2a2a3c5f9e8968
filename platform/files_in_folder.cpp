// Creating files inside one folder, through the folder's descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace plat {

namespace {

// Copies `from` into a new file `name` of the folder (exclusive create).
int CopyIntoFolder(int dirfd, const std::string& from, const std::string& name) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL with O_NOFOLLOW makes the create fail when the name already exists in any form,
  // including a symbolic link, so nothing existing is overwritten or followed.
  int out = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // Short writes are resumed from `done`. A write error leaves this loop, and the check of `err`
    // below then also leaves the read loop.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  // A failing close counts as an error unless an earlier one was already recorded.
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return err;
  }
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

bool NameInFolderOk(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

int MoveIntoFolder(const std::string& from, const std::string& dir, const std::string& name) {
  if (!NameInFolderOk(name)) return EINVAL;
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return errno;
  // Whatever mode the source had, the result carries no execute bit.
  ::chmod(from.c_str(), 0644);
  int err = 0;
  // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST. EXDEV (another file
  // system) and EINVAL or ENOSYS (flag not supported) fall back to the exclusive copy, while
  // EEXIST and other errors are returned as they are.
  if (::renameat2(AT_FDCWD, from.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EXDEV || err == EINVAL || err == ENOSYS) err = CopyIntoFolder(dirfd, from, name);
  }
  ::close(dirfd);
  return err;
}

int64_t RegularFileSizeIn(const std::string& dir, const std::string& name) {
  if (!NameInFolderOk(name)) return -2;
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW reports a link itself, so a link gives -2 rather than its target's size.
  int r = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // errno is saved before close can change it. A missing name gives -1, any other stat failure -2.
  int e = errno;
  ::close(dirfd);
  if (r != 0) return e == ENOENT ? -1 : -2;
  return S_ISREG(st.st_mode) ? int64_t(st.st_size) : -2;
}

}  // namespace plat
