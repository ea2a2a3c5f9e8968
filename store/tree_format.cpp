// Key order (the fold table), header parsing and the block I/O of an open
// tree file (layout: tree_format.h): through a shared mapping of the file,
// or pread/pwrite when it is not mapped.
#include "store/tree_format.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "store/tree.h"

unsigned char stricmp_array[256];

void stricmp_init() {
  for (int i = 0; i < 256; ++i) stricmp_array[i] = uint8_t(i);
  for (int c = 'A'; c <= 'Z'; ++c) stricmp_array[c] = uint8_t(c - 'A' + 'a');
  stricmp_array[0x8E] = 0x84;  // code page 437: A, O, U with diaeresis
  stricmp_array[0x99] = 0x94;
  stricmp_array[0x9A] = 0x81;
  stricmp_array[0xE1] = 0x73;  // sharp s
}

int stricmp1(std::string_view a, std::string_view b) {
  return tree::CompareKeys(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                           reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

namespace tree {

namespace {
// Inner blocks kept in memory per open file; beyond this they are read
// like leaves (a tree this size is far past the format's offset limit
// anyway: 64 Mbyte of inner blocks is about 600 Mbyte of leaves).
constexpr size_t kCacheBlocks = 65536;

bool IsInner(const uint8_t* blk) { return Get32(blk) >= 8 && Get32(blk + 4) != 0; }

bool map_files = true;

// First index in [from, to) where the blocks differ (to when none), and the
// end of the last difference, compared a word at a time.
int FirstDiff(const uint8_t* a, const uint8_t* b, int from, int to) {
  int i = from;
  for (uint64_t x, y; i + 8 <= to; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < to && a[i] == b[i]) ++i;
  return i;
}
int LastDiffEnd(const uint8_t* a, const uint8_t* b, int from, int to) {
  int i = to;
  for (uint64_t x, y; i - 8 >= from; i -= 8) {
    std::memcpy(&x, a + i - 8, 8);
    std::memcpy(&y, b + i - 8, 8);
    if (x != y) break;
  }
  while (i > from && a[i - 1] == b[i - 1]) --i;
  return i;
}

// One store instruction of 8 bytes at any alignment (even unoptimised), so a
// killed process leaves all of them or none.
using Unaligned64 = uint64_t __attribute__((aligned(1), may_alias));

// Overwrites a mapped block with `blk` when that can be done by stores a
// killed process cannot leave half done in a way a search would see: a
// change of at most 8 bytes (a record word) is one store; an entry added
// past the old used length is stored first and the used length after it.
// false for any other change (an entry in the middle, a split half): a
// partial copy of those could lose keys, so they go through pwrite.
bool StoreBlock(uint8_t* dst, const uint8_t* blk) {
  int lo = FirstDiff(dst, blk, 4, kBlock);
  bool same_len = std::memcmp(dst, blk, 4) == 0;
  if (lo == kBlock) {
    if (!same_len) *reinterpret_cast<Unaligned64*>(dst) = *reinterpret_cast<const Unaligned64*>(blk);
    return true;
  }
  int hi = LastDiffEnd(dst, blk, lo, kBlock);
  if (same_len && hi - lo <= 8) {
    int at = lo + 8 <= kBlock ? lo : kBlock - 8;
    *reinterpret_cast<Unaligned64*>(dst + at) = *reinterpret_cast<const Unaligned64*>(blk + at);
    return true;
  }
  uint32_t old_len = Get32(dst), new_len = Get32(blk);
  if (old_len >= 8 && new_len > old_len && new_len <= uint32_t(kBlock) && uint32_t(lo) >= old_len) {
    std::memcpy(dst + lo, blk + lo, size_t(hi - lo));
    std::atomic_thread_fence(std::memory_order_release);
    *reinterpret_cast<Unaligned64*>(dst) = *reinterpret_cast<const Unaligned64*>(blk);
    return true;
  }
  return false;
}

// The first index from `i` below `n` where `a` and `b` differ (`n` when
// none), compared a word at a time. Equal bytes fold equally.
size_t SkipEqual(const uint8_t* a, const uint8_t* b, size_t i, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t x, y; i + 8 <= n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + size_t(std::countr_zero(x ^ y) / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

int CompareKeys(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  size_t i = 0;
  for (;;) {
    i = SkipEqual(a, b, i, n);
    if (i == n) return (alen > blen) - (alen < blen);
    int x = int8_t(stricmp_array[a[i]]);
    int y = int8_t(stricmp_array[b[i]]);
    if (x != y) return x - y;
    ++i;
  }
}

int CompareEntryKey(const uint8_t* key, size_t n, const uint8_t* b, size_t limit, size_t& blen) {
  const size_t m = n < limit ? n : limit;
  size_t i = 0;
  for (;;) {
    i = SkipEqual(key, b, i, m);  // equal bytes hold no NUL: the search key has none
    if (i == n) {
      if (i < limit && b[i] == 0) {
        blen = i;
        return 0;
      }
      // The entry key is longer and begins with the search key; it must
      // still end inside the block.
      return std::memchr(b + i, 0, limit - i) ? -1 : kNoEnd;
    }
    if (i == limit) return kNoEnd;
    if (b[i] == 0) {
      blen = i;
      return 1;  // the entry key is a beginning of the search key
    }
    int x = int8_t(stricmp_array[key[i]]);
    int y = int8_t(stricmp_array[b[i]]);
    if (x != y) {
      const void* nul = std::memchr(b + i, 0, limit - i);
      if (!nul) return kNoEnd;
      blen = size_t(static_cast<const uint8_t*>(nul) - b);
      return x - y;
    }
    ++i;
  }
}

bool ParseHeader(const uint8_t* h, Header& out, const char*& why) {
  out.root = Get32(h);
  out.blklen = Get32(h + 4);
  uint32_t info = Get32(h + 8);
  if (info == 0) info = kMinInfo;
  if (info < uint32_t(kMinInfo) || info > uint32_t(kMaxInfo)) {
    why = "info length out of range";
    return false;
  }
  out.infolen = int(info);
  if (out.root < kHeader || out.root % kBlock != 0 || out.root > kLastBlock) {
    why = "root offset is not a block";
    return false;
  }
  return true;
}

void SetMapping(bool on) { map_files = on; }
bool MappingOn() { return map_files; }

TreeFile::~TreeFile() {
  if (map) ::munmap(map, kMapSpan);
  if (fd >= 0) ::close(fd);
}

int TreeFile::Close() {
  if (map) ::munmap(map, kMapSpan);
  map = nullptr;
  int r = ::close(fd) == 0 ? 0 : errno;
  fd = -1;
  return r;
}

bool TreeFile::Map() {
  if (!map_files || map) return map != nullptr;
  void* p = ::mmap(nullptr, kMapSpan, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  map = static_cast<uint8_t*>(p);
  return true;
}

bool TreeFile::ReadBlock(int64_t off, uint8_t* out) {
  if (!held.empty()) {
    auto it = held.find(off);
    if (it != held.end()) {
      std::memcpy(out, it->second->b, kBlock);
      return true;
    }
  }
  if (map) {
    if (!Inside(off)) {
      errno = EIO;  // as a short pread: the block lies past the end of the file
      return false;
    }
    std::memcpy(out, map + off, kBlock);
    return true;
  }
  ssize_t n = ::pread(fd, out, kBlock, off);
  if (n != kBlock) {
    if (n >= 0) errno = EIO;  // short: the block lies past the end of the file
    return false;
  }
  return true;
}

#ifndef NDEBUG
namespace {
// What every block the tree writes keeps (checked in debug builds only): a
// used length within the block, every key terminated before the trailing
// child, keys in strictly ascending order, and children either all zero (a
// leaf) or all set.
bool BlockSound(const uint8_t* b, int infolen) {
  const int act = int(Get32(b));
  if (act == 0) return true;  // the empty root
  if (act < 8 || act > kBlock) return false;
  const uint8_t* prev = nullptr;
  size_t prev_len = 0;
  int leaves = 0, inner = 0;
  for (int p = 4; p < act - 4;) {
    (Get32(b + p) == 0 ? leaves : inner) += 1;
    const int keyat = p + 4 + infolen;
    if (keyat >= act - 4) return false;
    const void* nul = std::memchr(b + keyat, 0, size_t(act - 4 - keyat));
    if (!nul) return false;
    const size_t len = size_t(static_cast<const uint8_t*>(nul) - (b + keyat));
    if (prev && CompareKeys(prev, prev_len, b + keyat, len) >= 0) return false;
    prev = b + keyat;
    prev_len = len;
    p = keyat + int(len) + 1;
  }
  (Get32(b + act - 4) == 0 ? leaves : inner) += 1;
  return leaves == 0 || inner == 0;
}
}  // namespace
#endif

bool TreeFile::WriteBlock(int64_t off, const uint8_t* blk) {
  ++changes;
  assert(BlockSound(blk, infolen));
  if (holding) {
    if (off < kHeader || off % kBlock != 0 || off + kBlock > end) {
      errno = EIO;
      return false;
    }
    HoldBlock(off, blk);
    if (off == rootptr) std::memcpy(root, blk, kBlock);
    return true;
  }
  if (map) {
    if (!Inside(off)) {
      errno = EIO;
      return false;
    }
    if (!StoreBlock(map + off, blk) && ::pwrite(fd, blk, kBlock, off) != kBlock) return false;
  } else if (::pwrite(fd, blk, kBlock, off) != kBlock) {
    return false;
  }
  if (off == rootptr) std::memcpy(root, blk, kBlock);
  Remember(off, blk);
  return true;
}

bool TreeFile::AppendBlock(const uint8_t* blk, int64_t& off) {
  ++changes;
  assert(BlockSound(blk, infolen));
  off = end;
  if (off > kLastBlock) {
    errno = EFBIG;
    return false;
  }
  if (holding) {
    end = off + kBlock;
    HoldBlock(off, blk);
    return true;
  }
  // Always written: the file grows by the write (a full disk fails it here,
  // not as a fault on a mapped page), and the mapping sees the new block.
  if (::pwrite(fd, blk, kBlock, off) != kBlock) return false;
  end = off + kBlock;
  size = end;
  Remember(off, blk);
  return true;
}

bool TreeFile::WriteRootPointer(int64_t off) {
  if (holding) return true;  // the commit writes `rootptr`
  uint8_t b[4];
  Put32(b, uint32_t(off));
  if (map) {
    std::memcpy(map, b, 4);
    return true;
  }
  return ::pwrite(fd, b, 4, 0) == 4;
}

void TreeFile::Remember(int64_t off, const uint8_t* blk) {
  if (map) return;  // the mapping is the cache
  size_t i = size_t(off / kBlock);
  if (i < cache_.size() && cache_[i]) {
    std::memcpy(cache_[i]->b, blk, kBlock);
    return;
  }
  if (!IsInner(blk) || cached_ >= kCacheBlocks) return;
  if (i >= cache_.size()) cache_.resize(i + 1 + i / 2);
  cache_[i] = std::make_unique<Blk>();
  std::memcpy(cache_[i]->b, blk, kBlock);
  ++cached_;
}

}  // namespace tree
