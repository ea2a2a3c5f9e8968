// The on-disk layout of a tree file, the key order, and the open file that
// slots share. Every integer in the file is 32-bit little-endian.
//
// Tree file:
//   0      4   root offset: file offset of the current root block
//   4      4   block size, written as 1024 (read and only logged)
//   8      4   info length in bytes; 0 means 4
//   12  1012   zero
//   1024 ...   blocks of 1024 bytes, each at a multiple of 1024; new blocks
//              are appended, nothing is ever freed or reused
// Block:
//   0      4   used length: this field + the entries + the trailing child;
//              0 only in an empty root
//   4    ...   entries in key order:
//                child (4): block of the keys below this entry's key; 0 in a leaf
//                info (info length): the record; its first word is the value
//                key bytes and a NUL
//   used-4 4   trailing child: block of the keys above the last entry; 0 in a leaf
//   ... 1024   zero
// A fresh tree is 2048 bytes: the header (root 1024) and an all-zero root.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tree {

constexpr int kBlock = 1024;
constexpr int kHeader = 1024;
// The work buffer holds a full block plus one entry, so no entry
// (key + info + 5) may be larger than this.
constexpr int kMaxEntry = 258;
constexpr int kWorkSize = kBlock + kMaxEntry;
constexpr int kMinInfo = 4;
constexpr int kMaxInfo = kMaxEntry - 5;
constexpr int kMaxDepth = 90;
// Pointers above this value are not offsets of the format; the last block a
// file may hold therefore starts at the highest multiple of 1024 below it.
constexpr int64_t kMaxPointer = 999'999'999;
constexpr int64_t kLastBlock = kMaxPointer / kBlock * kBlock;

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Largest key length that fits an entry with this info length.
inline int MaxKeyLen(int infolen) { return kMaxEntry - 5 - infolen; }

// Key order: bytes mapped through the fold table, compared as signed 8-bit
// values (so 0x80..0xFF sort before ASCII); a key sorts before every longer
// key that begins with it. Result <0, 0, >0.
int CompareKeys(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen);

// CompareKeys of `key` (n bytes, no NUL) with the NUL-terminated key that
// starts at `b` and must end within `limit` bytes, in one pass over both.
// `blen` is set to the entry key's length (the search goes on past it when
// the result is above 0); kNoEnd when that key has no terminator.
constexpr int kNoEnd = -1000;
int CompareEntryKey(const uint8_t* key, size_t n, const uint8_t* b, size_t limit, size_t& blen);

// A valid nonzero child pointer: a whole block after the header, inside a
// file whose block area ends at `end`.
inline bool ChildOk(int64_t c, int64_t end) {
  return c >= kHeader && c % kBlock == 0 && c <= kLastBlock && c + kBlock <= end;
}

// The header fields.
struct Header {
  int64_t root = 0;
  uint32_t blklen = 0;
  int infolen = 0;  // 0 already turned into 4
};
// Reads the header; false with `why` set when it is short or impossible.
bool ParseHeader(const uint8_t* h, Header& out, const char*& why);

// Length of the shared mapping of a tree file: every block a valid pointer
// can name lies inside it, so the file grows without a remap.
constexpr size_t kMapSpan = size_t(kLastBlock) + kBlock;

// Files opened from now on are mapped (the default) or use pread/pwrite.
void SetMapping(bool on);
bool MappingOn();

// One open tree file. A raw descriptor rather than a tracked stream; no
// stdio buffer may hold part of a block. When the file can be mapped
// (shared), blocks are read from the mapping, and a change that a killed
// process cannot leave half done is stored into it; every other block write
// is one pwrite, so a kill never tears a block. Without a mapping whole
// blocks are read and written with pread/pwrite at 64-bit offsets. Slots that name the same file share one instance, so
// the root copy and the block cache stay coherent.
class TreeFile {
 public:
  TreeFile() = default;
  TreeFile(const TreeFile&) = delete;
  TreeFile& operator=(const TreeFile&) = delete;
  ~TreeFile();

  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  int64_t rootptr = 0;
  int infolen = 4;
  // Where the next block goes: the file length rounded up to a block, so a
  // partial block left by a crash is never extended or referenced.
  int64_t end = 0;
  bool limit_logged = false;
  // Counts every change of a block, the root or the held writes, so a
  // search path remembered by a slot can tell it has gone stale.
  uint64_t changes = 0;
  // The mapping (kMapSpan bytes from offset 0), or nullptr. Only bytes below
  // `size`, the file's length, are ever touched: a page past the end of the
  // file would fault. A file cut short by another process while open is not
  // guarded against (its pages past the new end fault as well).
  uint8_t* map = nullptr;
  int64_t size = 0;
  // The root block, kept in memory (block size + 200 as the slot buffers).
  uint8_t root[kBlock + 200] = {};

  // Maps the open descriptor when mapping is on; false leaves pread/pwrite.
  bool Map();
  // Whole-block I/O; writes refresh the root copy and the cache. While
  // writes are held they go to memory only (`held`) and reads see them.
  bool ReadBlock(int64_t off, uint8_t* out);
  bool WriteBlock(int64_t off, const uint8_t* blk);
  // Writes a new block at `end`; its offset goes to `off`.
  bool AppendBlock(const uint8_t* blk, int64_t& off);
  bool WriteRootPointer(int64_t off);
  // A mapped file holds every block that lies wholly inside it. Otherwise
  // inner blocks read once stay in memory (a leaf is read per search).
  // nullptr when `off` is not held.
  const uint8_t* Cached(int64_t off) const {
    if (!held.empty()) {
      auto it = held.find(off);
      if (it != held.end()) return it->second->b;
    }
    if (map) return Inside(off) ? map + off : nullptr;
    size_t i = size_t(off / kBlock);
    return i < cache_.size() && cache_[i] ? cache_[i]->b : nullptr;
  }
  void Remember(int64_t off, const uint8_t* blk);
  // A whole block at `off` inside both the file and the mapping.
  bool Inside(int64_t off) const {
    return off >= 0 && off % kBlock == 0 && off + kBlock <= size && off + kBlock <= int64_t(kMapSpan);
  }
  // Unmaps and closes the descriptor; 0 or the errno of the failed close.
  int Close();

  // Held writes (tree_defer.cpp). Hold() starts keeping block writes in
  // memory; Commit() writes them so that a killed process leaves the old
  // or the new state (an undo file beside the tree, played back by
  // PlayBackUndo at the next open) and ends the holding. false: nothing
  // changed on disk and the held writes are dropped.
  void Hold();
  bool Commit();
  void Drop();
  bool holding = false;
  struct Blk {
    uint8_t b[kBlock];
  };
  std::unordered_map<int64_t, std::unique_ptr<Blk>> held;
  // The root offset and block end the file on disk has while writes are held.
  int64_t disk_root = 0, disk_end = 0;

 private:
  void HoldBlock(int64_t off, const uint8_t* blk);
  std::vector<std::unique_ptr<Blk>> cache_;
  size_t cached_ = 0;
};

// Called by a commit after the undo file is written (1), after the first
// run of blocks when there are more (2) and before the undo file is deleted
// (3); crash tests stop the process there.
extern void (*commit_stage_hook)(int stage);

// The undo file of a tree file.
std::string UndoPath(const std::string& tree_path);
// Restores the state an unfinished commit started from, when the undo file
// of `path` exists: true when there was none or it was played back.
bool PlayBackUndo(int fd, const std::string& path);

}  // namespace tree
