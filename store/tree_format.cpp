// Key order (the fold table), header parsing and the block I/O of an open
// tree file (layout: tree_format.h).
#include "store/tree_format.h"

#include <unistd.h>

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
}  // namespace

int CompareKeys(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; ++i) {
    int x = int8_t(stricmp_array[a[i]]);
    int y = int8_t(stricmp_array[b[i]]);
    if (x != y) return x - y;
  }
  return (alen > blen) - (alen < blen);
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

TreeFile::~TreeFile() {
  if (fd >= 0) ::close(fd);
}

int TreeFile::Close() {
  int r = ::close(fd) == 0 ? 0 : errno;
  fd = -1;
  return r;
}

bool TreeFile::ReadBlock(int64_t off, uint8_t* out) {
  ssize_t n = ::pread(fd, out, kBlock, off);
  if (n != kBlock) {
    if (n >= 0) errno = EIO;  // short: the block lies past the end of the file
    return false;
  }
  return true;
}

bool TreeFile::WriteBlock(int64_t off, const uint8_t* blk) {
  if (::pwrite(fd, blk, kBlock, off) != kBlock) return false;
  if (off == rootptr) std::memcpy(root, blk, kBlock);
  Remember(off, blk);
  return true;
}

bool TreeFile::AppendBlock(const uint8_t* blk, int64_t& off) {
  off = end;
  if (off > kLastBlock) {
    errno = EFBIG;
    return false;
  }
  if (::pwrite(fd, blk, kBlock, off) != kBlock) return false;
  end = off + kBlock;
  Remember(off, blk);
  return true;
}

bool TreeFile::WriteRootPointer(int64_t off) {
  uint8_t b[4];
  Put32(b, uint32_t(off));
  return ::pwrite(fd, b, 4, 0) == 4;
}

void TreeFile::Remember(int64_t off, const uint8_t* blk) {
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
