// Structure check of a tree file (layout: tree_format.h).
#include "store/tree_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "store/tree.h"
#include "store/tree_format.h"

using tree::Get32;
using tree::kBlock;

namespace {

// State of one check: `L` is the info length of an entry, `end` the file size rounded up to whole
// blocks, `seen` one flag per block, `leaf_depth` the depth of the first leaf found, and `stop`
// makes every pending Walk unwind.
struct Checker {
  int fd = -1;
  int L = 4;
  int64_t end = 0;
  TreeCheckReport& rep;
  const TreeVisitor& visit;
  std::vector<bool> seen;
  int leaf_depth = -1;
  bool stop = false;

  // At 100 errors `stop` is set, which cuts the walk short; each message carries the block offset
  // in hex.
  void Error(int64_t off, const char* what) {
    char b[160];
    snprintf(b, sizeof b, "block $%lx: %s", long(off), what);
    rep.errors.emplace_back(b);
    if (rep.errors.size() >= 100) stop = true;
  }

  // Walks the block at `off`; every key must lie strictly between `lo` and
  // `hi` (nullptr = open bound).
  void Walk(int64_t off, int depth, const std::string* lo, const std::string* hi) {
    if (stop) return;
    if (depth > tree::kMaxDepth) {
      Error(off, "deeper than 90 levels");
      return;
    }
    size_t i = size_t(off / kBlock);
    if (seen[i]) {
      Error(off, "reached twice (shared block or loop)");
      return;
    }
    // Marked before the block is read, so a loop back to this block is reported instead of
    // followed.
    seen[i] = true;
    uint8_t b[kBlock];
    if (::pread(fd, b, kBlock, off) != kBlock) {
      Error(off, "cannot be read");
      return;
    }
    ++rep.blocks;
    // Levels count from 1 at the root, so an empty root still gives depth 1.
    if (depth + 1 > rep.depth) rep.depth = depth + 1;
    int act = int(Get32(b));
    if (act == 0 && depth == 0) return;  // empty root
    // The used length must cover at least the length word and the trailing child pointer, 4 bytes
    // each.
    if (act < 8 || act > kBlock) {
      Error(off, "illegal used length");
      return;
    }
    for (int z = act; z < kBlock; ++z)
      if (b[z]) {
        char n[96];
        snprintf(n, sizeof n, "block $%lx: bytes beyond the used length are not zero", long(off));
        rep.notes.emplace_back(n);
        break;
      }
    // Entries start at offset 4 as child (4), info (L), key and NUL, and the last 4 used bytes
    // hold the trailing child. With L 4 and one key "ab", the entry fills 4 to 14, tail is 15 and
    // the used length is 19.
    const int tail = act - 4;
    int pos = 4;
    std::string prev;
    bool have_prev = false, leaf = true, inner = true;
    for (;;) {
      uint32_t child = Get32(b + pos);
      std::string key;
      bool last = pos == tail;
      if (!last) {
        int keyat = pos + 4 + L;
        const void* nul = keyat < tail ? std::memchr(b + keyat, 0, size_t(tail - keyat)) : nullptr;
        if (!nul) {
          Error(off, "entry runs past the used length or key without terminator");
          return;
        }
        key.assign(reinterpret_cast<const char*>(b + keyat), size_t(static_cast<const uint8_t*>(nul) - (b + keyat)));
        if (int(key.size()) > tree::MaxKeyLen(L)) Error(off, "key longer than an entry may be");
        if (have_prev && stricmp1(prev, key) >= 0) Error(off, "keys out of order within the block");
        if (lo && stricmp1(*lo, key) >= 0) Error(off, "key not above the parent's key");
        if (hi && stricmp1(key, *hi) >= 0) Error(off, "key not below the parent's key");
      }
      if (child == 0) {
        inner = false;
      } else {
        leaf = false;
        if (!tree::ChildOk(child, end)) {
          Error(off, "child pointer outside the file or not at a block");
        } else {
          // The child left of key k is bounded by the previous key (or this block's lower bound)
          // and k, and the trailing child by the last key and this block's upper bound. Walking
          // the child before visiting k keeps the visitor in key order.
          Walk(child, depth + 1, have_prev ? &prev : lo, last ? hi : &key);
          if (stop) return;
        }
      }
      if (last) break;
      if (visit) visit(key, b + pos + 4);
      ++rep.entries;
      rep.key_bytes += int64_t(key.size());
      pos += 4 + L + int(key.size()) + 1;
      prev = std::move(key);
      have_prev = true;
    }
    // A zero pointer clears `inner` and a nonzero one clears `leaf`, so both false means the block
    // mixes them.
    if (!leaf && !inner) Error(off, "mixes empty and nonempty child pointers");
    if (leaf) {
      // The first leaf reached fixes the depth that all later leaves must match.
      if (leaf_depth < 0)
        leaf_depth = depth;
      else if (leaf_depth != depth)
        Error(off, "leaf at a different depth than the others");
    }
  }
};

}  // namespace

bool TreeCheckFile(const std::string& path, TreeCheckReport& rep, const TreeVisitor& visit) {
  // Fills the shared fold table that stricmp1 orders keys by, unless it already maps 'A' to 'a'.
  if (stricmp_array[uint8_t('A')] != 'a') stricmp_init();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    rep.errors.push_back("cannot open the file");
    return false;
  }
  struct stat st;
  uint8_t h[tree::kHeader];
  if (::fstat(fd, &st) != 0 || ::pread(fd, h, sizeof h, 0) != ssize_t(sizeof h)) {
    rep.errors.push_back("cannot read the header");
    ::close(fd);
    return false;
  }
  rep.file_size = st.st_size;
  struct stat us;
  if (::stat(tree::UndoPath(path).c_str(), &us) == 0)
    rep.notes.push_back("an unfinished write left an undo file: the next open rolls the tree back before it");
  tree::Header hd;
  const char* why = "";
  if (!tree::ParseHeader(h, hd, why)) {
    rep.errors.push_back(std::string("header: ") + why);
    ::close(fd);
    return false;
  }
  if (hd.blklen != uint32_t(kBlock)) rep.notes.push_back("header: block size field is not 1024");
  // Root, block size and info length take the first 12 header bytes, and the rest must be zero.
  for (int z = 12; z < tree::kHeader; ++z)
    if (h[z]) {
      rep.notes.push_back("header: reserved bytes are not zero");
      break;
    }
  rep.infolen = hd.infolen;
  // `end` rounds the size up to whole blocks. For example, 2500 bytes with 1024-byte blocks give
  // 3072 and three `seen` flags, so a partial tail block can still be walked.
  Checker c{fd, hd.infolen, (st.st_size + kBlock - 1) / kBlock * kBlock, rep, visit, {}, -1, false};
  if (st.st_size % kBlock != 0) rep.notes.push_back("file ends with a partial block");
  c.seen.assign(size_t(c.end / kBlock), false);
  if (!tree::ChildOk(hd.root, c.end)) {
    rep.errors.push_back("header: root offset outside the file");
  } else {
    c.Walk(hd.root, 0, nullptr, nullptr);
  }
  int64_t unused = 0;
  // Index 0, where the header begins, is not counted. Unreached blocks are reported only when the
  // walk found no error, since an aborted walk leaves blocks unreached.
  for (size_t i = 1; i < c.seen.size(); ++i)
    if (!c.seen[i]) ++unused;
  if (unused && rep.errors.empty()) {
    char b[96];
    snprintf(b, sizeof b, "%ld blocks not reached from the root", long(unused));
    rep.notes.emplace_back(b);
  }
  ::close(fd);
  return rep.errors.empty();
}

int TreeCheckTool(int argc, char** argv, FILE* out) {
  if (argc < 2) {
    fprintf(out, "usage: %s TREEFILE...\n", argc > 0 ? argv[0] : "treecheck");
    return 2;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    TreeCheckReport rep;
    bool ok = TreeCheckFile(argv[i], rep);
    fprintf(out, "%s: %s, info length %d, %lld bytes, %lld blocks, %lld entries, %lld key bytes, depth %d\n", argv[i],
            ok ? "ok" : "DEFECTIVE", rep.infolen, (long long)rep.file_size, (long long)rep.blocks,
            (long long)rep.entries, (long long)rep.key_bytes, rep.depth);
    for (auto& e : rep.errors) fprintf(out, "  error: %s\n", e.c_str());
    for (auto& n : rep.notes) fprintf(out, "  note: %s\n", n.c_str());
    // One defective file sets exit code 1, but the remaining files are still checked.
    if (!ok) rc = 1;
  }
  return rc;
}
