// File-system services: the only place that knows how Linux files behave.
// Every other folder reaches the disk through these calls (or the tracked
// streams of core/tracked.h), so the rules below hold everywhere:
//  - a move never replaces an existing target;
//  - directory scans come back sorted, patterns match without regard to case;
//  - rewritten state files are replaced atomically (temp file, fsync, rename).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates one directory; "already exists" and every other failure are ignored
// by the callers, so only the result tells.
bool MakeDir(const std::string& path);
// Creates a directory and its missing parents.
bool MakeDirs(const std::string& path);
// Removes a file; returns 0 or errno.
int RemoveFile(const std::string& path);
// Moves a file or directory; fails with EEXIST when the target exists.
// Across file systems the file is copied and the source removed.
// Returns 0 or an errno value.
int MoveNoReplace(const std::string& from, const std::string& to);
// Size in bytes, or -1 when the file does not exist.
int64_t FileSize(const std::string& path);

// Names (not paths) of the entries of `dir` matching `pattern` (wildcards `*`
// and `?`, case-insensitive), "." and ".." left out, sorted: byte order, with
// runs of digits compared by value so numbered files come in numeric order.
// `dirs_only`/`files_only` filter by kind.
enum class ScanKind { Any, Files, Dirs };
std::vector<std::string> ScanDir(const std::string& dir, std::string_view pattern = "*", ScanKind kind = ScanKind::Any);
bool WildMatch(std::string_view pattern, std::string_view name);  // case-insensitive

// Reads a whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out);
// Up to `max` bytes of a file from offset `off` (fewer at its end), with one
// open and one read: false when it cannot be opened or read.
bool ReadAt(const std::string& path, int64_t off, size_t max, std::string& out);
// The first `max` bytes of a file (fewer when it is shorter) and its size,
// with one open: false when it cannot be opened or read.
bool ReadHead(const std::string& path, size_t max, std::string& out, int64_t& size);
// Writes `data` to a temporary file beside `path` and renames it over `path`.
// `mode` is used when the file is created. A crash of the process leaves
// either the old or the new file; with `sync` the data also reaches the disk
// before the rename, so a crash of the machine does too (state files written
// per article pass false: the page cache survives the process).
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644, bool sync = true);
// Appends to a file, creating it with `mode`.
// Rewrites a small state file (at most 4096 bytes) in place: one write at
// offset 0, then the rest of a longer old text is cut off. A killed process
// leaves the old or the new text whole (before the cut, the new text is
// followed by the old one's tail, which the readers of such files skip),
// never an empty or half-written file; and unlike replacing the file by a
// rename, it makes the file system neither flush nor free anything.
bool OverwriteFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// A small state file kept open and rewritten in place as OverwriteFile
// does, for state written on every article (no open per write).
class StateFile {
 public:
  StateFile() = default;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile() { Close(); }
  // Opens `path` on first use (or when another path is given) and writes.
  bool Write(const std::string& path, std::string_view data, unsigned mode = 0644);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;  // the file's length after the last write
};
bool AppendFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Writes all of `data` to an open descriptor (again after a signal): false on an error.
bool WriteAll(int fd, std::string_view data);

// The single-instance lock: `path` opened (created when missing) and locked
// exclusively without waiting. OpenLockFile gives the descriptor or -1;
// TryLock is false while another process holds the lock (it is never taken
// from it). CloseLockFile removes the file while still holding the lock, so
// no other instance can hold the same path, then releases it.
int OpenLockFile(const std::string& path);
bool TryLock(int fd);
void CloseLockFile(int fd, const std::string& path);

// Free and total space of the file system holding `path`, in megabytes.
bool DiskSpaceMB(const std::string& path, double& free_mb, double& total_mb);

// Starts a program with an argument list (no shell); returns the pid or -1.
int SpawnProgram(const std::vector<std::string>& argv);

// Splits a file's text into lines; accepts LF and CR LF.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace plat

namespace plat {

// Files created inside one folder only: `name` must be a single path
// component (no "/", not "", "." or ".."), and the folder is reached
// through its descriptor, so nothing lands outside it and nothing existing
// is replaced. New files never get an execute bit.
bool NameInFolderOk(std::string_view name);
// Moves `from` to `dir`/`name`: 0, EEXIST when the name is taken (a file, a
// link or anything else), EINVAL for a refused name, or another errno.
int MoveIntoFolder(const std::string& from, const std::string& dir, const std::string& name);
// Size of the regular file `dir`/`name` (links not followed); -1 when there
// is none, -2 when the name is taken by something else.
int64_t RegularFileSizeIn(const std::string& dir, const std::string& name);

}  // namespace plat
