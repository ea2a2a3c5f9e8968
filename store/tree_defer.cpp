// Held block writes of a tree file and their commit.
//
// While writes are held, every changed or appended block lives in memory
// and the file keeps its last committed state. A commit first saves the old
// contents of the blocks it will overwrite in an undo file beside the tree,
// then writes the new blocks in offset order (neighbours in one call) and
// the root offset, and deletes the undo file. A process killed before the
// undo file is deleted leaves it behind, and the next open plays it back:
// the tree is then exactly as before the commit. A run of adds thus costs
// one write of each block it touched instead of one per add.
//
// Undo file: "undo-tree\0" magic (10 bytes, padded to 16), the block end
// (8) and root offset (8) before the commit, then records of an offset (8)
// and the block's old contents (1024). Only whole records are played back:
// a record cut short was being written when the process died, before any
// block of the tree was touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/files.h"
#include "store/tree_format.h"

namespace tree {

namespace {

constexpr char kMagic[16] = "undo-tree";
constexpr size_t kUndoHead = 32;
constexpr size_t kUndoRecord = 8 + kBlock;

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void Stage(int n) {
  if (commit_stage_hook) commit_stage_hook(n);
}

// Writes `blocks` (sorted by offset) with one pwritev per run of
// neighbouring blocks.
bool WriteRuns(int fd, const std::vector<std::pair<int64_t, const uint8_t*>>& blocks) {
  std::vector<iovec> iov;
  size_t i = 0;
  while (i < blocks.size()) {
    int64_t start = blocks[i].first;
    iov.clear();
    while (i < blocks.size() && blocks[i].first == start + int64_t(iov.size()) * kBlock && iov.size() < IOV_MAX) {
      iov.push_back({const_cast<uint8_t*>(blocks[i].second), size_t(kBlock)});
      ++i;
    }
    size_t want = iov.size() * size_t(kBlock);
    ssize_t w = ::pwritev(fd, iov.data(), int(iov.size()), start);
    if (w != ssize_t(want)) {
      if (w >= 0) errno = ENOSPC;
      return false;
    }
    if (i < blocks.size()) Stage(2);
  }
  return true;
}

}  // namespace

void (*commit_stage_hook)(int stage) = nullptr;

std::string UndoPath(const std::string& tree_path) { return tree_path + ".undo"; }

void TreeFile::Hold() {
  if (holding) return;
  holding = true;
  disk_root = rootptr;
  disk_end = end;
}

void TreeFile::HoldBlock(int64_t off, const uint8_t* blk) {
  auto& b = held[off];
  if (!b) b = std::make_unique<Blk>();
  std::memcpy(b->b, blk, kBlock);
}

void TreeFile::Drop() {
  ++changes;
  held.clear();
  holding = false;
  rootptr = disk_root;
  end = disk_end;
  if (!ReadBlock(rootptr, root)) std::memset(root, 0, sizeof root);
}

bool TreeFile::Commit() {
  if (!holding) return true;
  ++changes;  // the held blocks go
  if (held.empty() && rootptr == disk_root) {
    holding = false;
    return true;
  }
  std::vector<std::pair<int64_t, const uint8_t*>> blocks;
  blocks.reserve(held.size());
  for (auto& [off, b] : held) blocks.emplace_back(off, b->b);
  std::sort(blocks.begin(), blocks.end());

  std::vector<uint8_t> undo(kUndoHead);
  undo.reserve(kUndoHead + blocks.size() * kUndoRecord);  // one allocation, not a doubling per growth
  std::memcpy(undo.data(), kMagic, sizeof kMagic);
  Put64(undo.data() + 16, uint64_t(disk_end));
  Put64(undo.data() + 24, uint64_t(disk_root));
  for (auto& [off, b] : blocks) {
    if (off >= disk_end) break;  // appended: the old block end hides them
    size_t at = undo.size();
    undo.resize(at + kUndoRecord);
    Put64(undo.data() + at, uint64_t(off));
    uint8_t* old = undo.data() + at + 8;
    bool ok =
        map && Inside(off) ? (std::memcpy(old, map + off, kBlock), true) : ::pread(fd, old, kBlock, off) == kBlock;
    if (!ok) {
      eprint("Tree %s: block $%lx unreadable, the held changes are dropped\r\n", path.c_str(), long(off));
      Drop();
      return false;
    }
  }
  const std::string upath = UndoPath(path);
  int ufd = ::open(upath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool saved = ufd >= 0 && WriteAll(ufd, undo.data(), undo.size());
  if (ufd >= 0 && ::close(ufd) != 0) saved = false;
  if (!saved) {
    eprint("Tree %s: cannot write %s (errno=%d), the held changes are dropped\r\n", path.c_str(), upath.c_str(), errno);
    ::unlink(upath.c_str());
    Drop();
    return false;
  }

  Stage(1);
  uint8_t rp[4];
  Put32(rp, uint32_t(rootptr));
  if (!WriteRuns(fd, blocks) || ::pwrite(fd, rp, 4, 0) != 4) {
    eprint("Tree %s: writing the held changes failed (errno=%d), rolled back\r\n", path.c_str(), errno);
    if (!PlayBackUndo(fd, path)) eprint("Tree %s: roll-back failed, it is repeated at the next open\r\n", path.c_str());
    Drop();
    return false;
  }
  Stage(3);
  // A leftover undo file would take the tree back at the next open; an
  // emptied one is passed over.
  if (::unlink(upath.c_str()) != 0 && ::truncate(upath.c_str(), 0) != 0)
    eprint("Tree %s: cannot remove %s (errno=%d): remove it before the next start\r\n", path.c_str(), upath.c_str(),
           errno);
  holding = false;
  size = std::max(size, end);
  disk_root = rootptr;
  disk_end = end;
  for (auto& [off, b] : blocks) Remember(off, b);
  held.clear();
  return true;
}

bool PlayBackUndo(int fd, const std::string& path) {
  const std::string upath = UndoPath(path);
  std::string undo;
  struct stat st;
  if (::stat(upath.c_str(), &st) != 0) return errno == ENOENT;
  if (!plat::ReadFile(upath, undo)) {
    eprint("Tree %s: cannot read %s\r\n", path.c_str(), upath.c_str());
    return false;
  }
  const auto* u = reinterpret_cast<const uint8_t*>(undo.data());
  if (undo.size() >= kUndoHead && std::memcmp(u, kMagic, sizeof kMagic) == 0) {
    int64_t old_end = int64_t(Get64(u + 16)), old_root = int64_t(Get64(u + 24));
    if (old_end < kHeader + kBlock || old_end % kBlock != 0 || !ChildOk(old_root, old_end)) {
      eprint("Tree %s: %s is defective, not played back\r\n", path.c_str(), upath.c_str());
      return false;
    }
    for (size_t at = kUndoHead; at + kUndoRecord <= undo.size(); at += kUndoRecord) {
      int64_t off = int64_t(Get64(u + at));
      if (!ChildOk(off, old_end)) continue;
      if (::pwrite(fd, u + at + 8, kBlock, off) != kBlock) return false;
    }
    uint8_t rp[4];
    Put32(rp, uint32_t(old_root));
    if (::pwrite(fd, rp, 4, 0) != 4) return false;
    struct stat ts;
    if (::fstat(fd, &ts) == 0 && ts.st_size > old_end && ::ftruncate(fd, old_end) != 0) return false;
    wprint("Tree %s: an unfinished write was rolled back\r\n", path.c_str());
  }
  // An undo file cut short before its head was written: the tree was not touched.
  return ::unlink(upath.c_str()) == 0 || errno == ENOENT;
}

}  // namespace tree
