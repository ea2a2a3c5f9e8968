// The tree operations on a slot: find, add (with block splits,
// or a move of entries into a neighbouring leaf with room, which keeps
// leaves fuller) and in-place update of an info record.
//
// Splits are written so that a process killed between two writes leaves
// every key of a finished add findable: the new right block is appended
// first, then the parent (or the new root and the header's root offset),
// and only then the left halves are written over the old blocks, from the
// top down. Until then the old block still holds all its keys.
#include "store/tree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "store/tree_format.h"
#include "store/tree_slots.h"

using tree::Get32;
using tree::kBlock;
using tree::Put32;
using tree::Tree;
using tree::TreeFile;

int tree_tm = 0;
int tree1_flag;
int tree5_flag;

namespace {

// Left halves of split blocks, written after their parents.
struct Pending {
  int64_t off;
  uint8_t blk[kBlock];
};
Pending pending[100];

void Defective(const Tree& t, const char* what, int64_t off) {
  eprint("\r\n TreeFind(%d): Defective block ($%lx): %s\r\n stkptr: %d\r\n", t.nr, long(off), what, t.stkptr);
}

// Loads the block at `off` for a search: from the root copy, the cache or
// the file (into the slot's work buffer).
const uint8_t* LoadBlock(Tree& t, TreeFile& f, int64_t off) {
  if (off == f.rootptr) return f.root;
  if (const uint8_t* c = f.Cached(off)) return c;
  if (!f.ReadBlock(off, t.work)) {
    eprint("TreeBlockRead(%d)[%d](pos:$%lx)(errno=%d): fread failed. Tree defective.\r\n", t.nr, t.stkptr, long(off),
           errno);
    return nullptr;
  }
  f.Remember(off, t.work);
  return t.work;
}

// Search of `key` in the slot's file; see TreeFind. Leaves the path in
// t.filepos / t.blkpos and the last block in t.cur_blk.
long FindIn(Tree& t, std::string_view key) {
  TreeFile& f = *t.file;
  t.miss = false;
  auto miss = [&] {
    t.miss = true;
    t.miss_changes = f.changes;
    t.miss_key.assign(key);
    return 0L;
  };
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const int L = f.infolen;
  t.stkptr = 0;
  t.filepos[0] = f.rootptr;
  t.blkpos[0] = 0;
  const uint8_t* blk = f.root;
  t.cur_blk = blk;
  if (Get32(blk) == 0) return miss();
  for (;;) {
    uint32_t act = Get32(blk);
    if (act < 1 || act > uint32_t(kBlock)) {
      eprint("\r\n TreeFind(%d): Illegal actlength of block ($%lx): %ld ($%lx)", t.nr, long(t.filepos[t.stkptr]),
             long(act), long(act));
      eprint("\r\n stkptr: %ld", long(t.stkptr));
      return -1;
    }
    const int tail = int(act) - 4;  // offset of the trailing child
    int pos = 4;
    uint32_t child;
    for (;;) {
      if (pos == tail) {
        t.blkpos[t.stkptr] = pos;
        child = Get32(blk + pos);
        break;
      }
      int keyat = pos + 4 + L;
      if (keyat >= tail) {
        Defective(t, "entry runs past the used length", t.filepos[t.stkptr]);
        return -1;
      }
      size_t klen = 0;
      int c = tree::CompareEntryKey(k, key.size(), blk + keyat, size_t(tail - keyat), klen);
      if (c == tree::kNoEnd) {
        Defective(t, "key without terminator", t.filepos[t.stkptr]);
        return -1;
      }
      if (c == 0) {
        t.blkpos[t.stkptr] = pos;
        std::memcpy(t.info, blk + pos + 4, size_t(L));
        uint32_t v = Get32(blk + pos + 4);
        return v ? long(v) : 0x7FFFFFFFL;
      }
      if (c < 0) {
        t.blkpos[t.stkptr] = pos;
        child = Get32(blk + pos);
        break;
      }
      pos = keyat + int(klen) + 1;
    }
    if (child == 0) return miss();
    if (t.stkptr + 1 > tree::kMaxDepth) {
      if (pos == tail)
        eprint("TreeFind2(%d): Too many iterations (>90: tree defective)\r\n", t.nr);
      else
        eprint("TreeFind(%d): Too many iterations (>90: tree defective)\r\n", t.nr);
      return -1;
    }
    if (!tree::ChildOk(child, f.end)) {
      Defective(t, "child pointer outside the file", t.filepos[t.stkptr]);
      return -1;
    }
    for (int d = 0; d <= t.stkptr; ++d) {
      if (t.filepos[d] == int64_t(child)) {
        Defective(t, "child pointer loops back", t.filepos[t.stkptr]);
        return -1;
      }
    }
    ++t.stkptr;
    t.filepos[t.stkptr] = child;
    t.blkpos[t.stkptr] = 0;
    blk = LoadBlock(t, f, child);
    if (!blk) return -1;
    t.cur_blk = blk;
  }
}

// End of the entry at `pos` in block `b` (used length `act`), or 0 when its
// key has no terminator before the trailing child.
int EntryEnd(const uint8_t* b, int act, int pos, int L) {
  int keyat = pos + 4 + L;
  int tail = act - 4;
  if (keyat >= tail) return 0;
  const void* nul = std::memchr(b + keyat, 0, size_t(tail - keyat));
  if (!nul) return 0;
  return int(static_cast<const uint8_t*>(nul) - b) + 1;
}

// Entry starts of a leaf block with used length `act` (every child 0), or
// false when it is not one.
bool LeafEntries(const uint8_t* b, int act, int L, std::vector<int>& at) {
  at.clear();
  if (act < 8 || act > tree::kWorkSize || Get32(b + act - 4) != 0) return false;
  for (int p = 4; p < act - 4;) {
    if (Get32(b + p) != 0) return false;
    at.push_back(p);
    p = EntryEnd(b, act, p, L);
    if (p == 0) return false;
  }
  return true;
}

// Moves entries between the overflowing leaf in the slot's work buffer
// (depth d, with its new entry) and a neighbouring leaf through their
// separator in the parent, so that both fit and no block is added. 1 done;
// 0 when no neighbour can take them (or a block on the way is not as expected): then the leaf
// splits; 3 a write failed.
// Written receiver first, then the parent, then the giver: until the last
// write the giver still holds every key it gave, so a process killed in
// between leaves every key findable.
int Redistribute(Tree& t, TreeFile& f, int d) {
  if (d == 0) return 0;
  const int L = f.infolen;
  const int act = int(Get32(t.work));
  const int64_t poff = t.filepos[d - 1], off = t.filepos[d];
  uint8_t parent[kBlock];
  const uint8_t* pc = poff == f.rootptr ? f.root : f.Cached(poff);
  if (pc) {
    std::memcpy(parent, pc, kBlock);
  } else if (!f.ReadBlock(poff, parent)) {
    return 0;
  }
  const int pact = int(Get32(parent));
  const int at = t.blkpos[d - 1];
  if (pact < 8 || pact > kBlock || at < 4 || at > pact - 4 || Get32(parent + at) != uint32_t(off)) return 0;
  std::vector<int> mine, its, pent;
  if (!LeafEntries(t.work, act, L, mine)) return 0;
  // Entry starts of the parent, to find the separators left and right.
  for (int p = 4; p < pact - 4;) {
    pent.push_back(p);
    p = EntryEnd(parent, pact, p, L);
    if (p == 0) return 0;
  }
  for (int side = 0; side < 2; ++side) {
    // The separator's entry in the parent and the neighbour's pointer.
    int sep, nptr;
    if (side == 0) {  // left: the entry before ours
      if (at == 4) continue;
      sep = 4;
      for (int p : pent)
        if (p < at) sep = p;
      nptr = sep;
    } else {  // right: our own entry, the neighbour hangs after it
      if (at == pact - 4) continue;
      sep = at;
      nptr = EntryEnd(parent, pact, sep, L);
    }
    const int64_t noff = Get32(parent + nptr);
    if (!tree::ChildOk(noff, f.end)) continue;
    bool on_path = false;
    for (int i = 0; i <= d; ++i) on_path |= t.filepos[i] == noff;
    if (on_path) continue;
    uint8_t nb[kBlock];
    if (!f.ReadBlock(noff, nb)) continue;
    const int nact = int(Get32(nb));
    if (nact > kBlock || !LeafEntries(nb, nact, L, its)) continue;
    // All entries of both leaves and the separator, in key order.
    uint8_t seq[2 * tree::kWorkSize + tree::kMaxEntry];
    std::vector<int> ends;
    int n = 0;
    auto put = [&](const uint8_t* b, int from, int to) {
      std::memcpy(seq + n, b + from, size_t(to - from));
      n += to - from;
      ends.push_back(n);
    };
    const int sep_end = EntryEnd(parent, pact, sep, L);
    const uint8_t* sep_key = parent + sep + 4 + L;
    const size_t sep_len = size_t(sep_end - 1 - (sep + 4 + L));
    // Entries a search cannot reach (on the wrong side of the separator:
    // copies left by a process killed between the writes of a split or of
    // this move) are dropped; the rest are in key order.
    // A leaf is in key order, so such copies are a run at its far end
    // (the left leaf's last entries, the right leaf's first): only the
    // entries up to the first one on the right side are compared.
    auto put_leaf = [&](const uint8_t* b, int bact, const std::vector<int>& starts, int side_sign) {
      auto end_of = [&](size_t i) { return i + 1 < starts.size() ? starts[i + 1] : bact - 4; };
      auto reachable = [&](size_t i) {
        const uint8_t* k = b + starts[i] + 4 + L;
        return tree::CompareKeys(k, size_t(end_of(i) - 1 - (starts[i] + 4 + L)), sep_key, sep_len) * side_sign > 0;
      };
      size_t from = 0, to = starts.size();
      if (side_sign < 0) {
        while (to > 0 && !reachable(to - 1)) --to;
      } else {
        while (from < to && !reachable(from)) ++from;
      }
      for (size_t i = from; i < to; ++i) put(b, starts[i], end_of(i));
    };
    const uint8_t* left = side == 0 ? nb : t.work;
    const uint8_t* right = side == 0 ? t.work : nb;
    put_leaf(left, side == 0 ? nact : act, side == 0 ? its : mine, -1);
    const size_t nleft = ends.size();
    Put32(seq + n, 0);
    n += 4;
    put(parent, sep + 4, sep_end);
    put_leaf(right, side == 0 ? act : nact, side == 0 ? mine : its, 1);
    // The new separator m: both halves fit, the parent fits, the larger
    // half as small as possible.
    const int old_sep_len = sep_end - sep;
    int best = -1, best_size = kBlock + 1;
    for (size_t m = 0; m < ends.size(); ++m) {
      int start = m == 0 ? 0 : ends[m - 1];
      int lsize = start + 8, rsize = n - ends[m] + 8;
      int psize = pact - old_sep_len + (ends[m] - start);
      int larger = lsize > rsize ? lsize : rsize;
      if (lsize <= kBlock && rsize <= kBlock && psize <= kBlock && larger < best_size && m != nleft) {
        best = int(m);
        best_size = larger;
      }
    }
    // Only when both leaves keep room for a few more entries: moving into a
    // nearly full neighbour would just repeat at the next add.
    if (best < 0 || best_size > kBlock * 3 / 4) continue;
    const int mstart = best == 0 ? 0 : ends[size_t(best) - 1], mend = ends[size_t(best)];
    uint8_t lb[kBlock] = {}, rb[kBlock] = {}, pb[kBlock] = {};
    Put32(lb, uint32_t(mstart + 8));
    std::memcpy(lb + 4, seq, size_t(mstart));
    Put32(rb, uint32_t(n - mend + 8));
    std::memcpy(rb + 4, seq + mend, size_t(n - mend));
    // The parent with the new separator's info and key behind the old child.
    int pn = 0;
    std::memcpy(pb, parent, size_t(sep + 4));
    pn = sep + 4;
    std::memcpy(pb + pn, seq + mstart + 4, size_t(mend - mstart - 4));
    pn += mend - mstart - 4;
    std::memcpy(pb + pn, parent + sep_end, size_t(pact - sep_end));
    pn += pact - sep_end;
    Put32(pb, uint32_t(pn));
    const int64_t loff = side == 0 ? noff : off, roff = side == 0 ? off : noff;
    const int64_t first = side == 0 ? loff : roff, last = side == 0 ? roff : loff;
    const uint8_t* fb = side == 0 ? lb : rb;
    const uint8_t* lastb = side == 0 ? rb : lb;
    if (!f.WriteBlock(first, fb) || !f.WriteBlock(poff, pb) || !f.WriteBlock(last, lastb)) {
      tree::Fatal(t.nr, 1310, "Cant write the write block");
      return 3;
    }
    return 1;
  }
  return 0;
}

// Inserts (info, key, right child) into the block of depth t.stkptr, which
// is in the slot's work buffer, splitting upwards as needed. 0, 3 (a write
// failed) or -1 (invalid block).
long InsertUp(Tree& t, TreeFile& f, const uint8_t* info, std::string_view key) {
  const int L = f.infolen;
  uint8_t minfo[tree::kMaxInfo + 1];
  uint8_t mkey[tree::kMaxEntry];
  const uint8_t* kin = reinterpret_cast<const uint8_t*>(key.data());
  int klen = int(key.size());
  uint32_t rchild = 0;
  int npend = 0;
  int d = t.stkptr;
  for (;;) {
    int act = int(Get32(t.work));
    int pos = t.blkpos[d];
    if (act > kBlock || act < 8 || pos < 4 || pos > act - 4) {
      eprint("\r\n Error in TreeInsBlock: ActLen illegal : $%lx", long(act));
      return -1;
    }
    int es = klen + L + 5;
    if (act + es > tree::kWorkSize) {  // a key longer than any add accepts
      eprint("\r\n Error in TreeInsBlock: ActLen illegal : $%lx", long(act));
      return -1;
    }
    if (rchild == 0) {
      std::memmove(t.work + pos + es, t.work + pos, size_t(act - pos));
      Put32(t.work + pos, 0);
      std::memcpy(t.work + pos + 4, info, size_t(L));
      std::memcpy(t.work + pos + 4 + L, kin, size_t(klen));
      t.work[pos + 4 + L + klen] = 0;
    } else {
      std::memmove(t.work + pos + 4 + es, t.work + pos + 4, size_t(act - pos - 4));
      std::memcpy(t.work + pos + 4, info, size_t(L));
      std::memcpy(t.work + pos + 4 + L, kin, size_t(klen));
      t.work[pos + 4 + L + klen] = 0;
      Put32(t.work + pos + 4 + L + klen + 1, rchild);
    }
    act += es;
    Put32(t.work, uint32_t(act));
    std::memset(t.work + act, 0, size_t(tree::kWorkSize - act));
    if (act <= kBlock) {
      if (!f.WriteBlock(t.filepos[d], t.work)) {
        tree::Fatal(t.nr, 1310, "Cant write the write block");
        return 3;
      }
      break;
    }
    if (rchild == 0) {
      int r = Redistribute(t, f, d);
      if (r == 3) return 3;
      if (r == 1) break;
    }
    // Split at the first entry that ends beyond the middle of the block.
    int med = 4, p = 4;
    while (p <= kBlock / 2) {
      med = p;
      p = EntryEnd(t.work, act, p, L);
      if (p == 0) {
        eprint("\r\n Error in TreeInsBlock: ActLen illegal : $%lx", long(act));
        return -1;
      }
    }
    int medend = p;
    int mklen = medend - 1 - (med + 4 + L);
    if (mklen > tree::MaxKeyLen(L)) {
      eprint("\r\n Error in TreeInsBlock: ActLen illegal : $%lx", long(act));
      return -1;
    }
    std::memcpy(minfo, t.work + med + 4, size_t(L));
    std::memcpy(mkey, t.work + med + 4 + L, size_t(mklen) + 1);
    std::memcpy(t.info, minfo, size_t(L));

    uint8_t right[kBlock] = {};
    Put32(right, uint32_t(act - medend + 4));
    std::memcpy(right + 4, t.work + medend, size_t(act - medend));
    Pending& left = pending[npend++];
    left.off = t.filepos[d];
    std::memset(left.blk, 0, kBlock);
    Put32(left.blk, uint32_t(med + 4));
    std::memcpy(left.blk + 4, t.work + 4, size_t(med));
    int64_t roff;
    if (!f.AppendBlock(right, roff)) {
      eprint("TreeInsBlock: Error#31\r\n");
      return 3;
    }
    if (d > 0) {
      --d;
      int64_t poff = t.filepos[d];
      const uint8_t* pb = poff == f.rootptr ? f.root : f.Cached(poff);
      if (pb) {
        std::memcpy(t.work, pb, kBlock);
      } else if (!f.ReadBlock(poff, t.work)) {
        eprint("TreeBlockRead(%d)[%d](pos:$%lx)(errno=%d): fread failed. Tree defective.\r\n", t.nr, d, long(poff),
               errno);
        return 3;
      }
      info = minfo;
      kin = mkey;
      klen = mklen;
      rchild = uint32_t(roff);
      continue;
    }
    // The root split: a new root above the two halves.
    uint8_t nr[kBlock] = {};
    Put32(nr, uint32_t(mklen + L + 13));
    Put32(nr + 4, uint32_t(f.rootptr));
    std::memcpy(nr + 8, minfo, size_t(L));
    std::memcpy(nr + 8 + L, mkey, size_t(mklen) + 1);
    Put32(nr + 8 + L + mklen + 1, uint32_t(roff));
    int64_t noff;
    if (!f.AppendBlock(nr, noff)) {
      eprint("TreeInsBlock: Error#6a\r\n");
      return 3;
    }
    if (!f.WriteRootPointer(noff)) {
      eprint("TreeInsBlock: Error#6c\r\n");
      return 3;
    }
    f.rootptr = noff;
    std::memcpy(f.root, nr, kBlock);
    break;
  }
  for (int i = npend - 1; i >= 0; --i) {
    if (!f.WriteBlock(pending[i].off, pending[i].blk)) {
      eprint("TreeInsBlock: Error#6\r\n");
      return 3;
    }
  }
  return 0;
}

long AddIn(Tree& t, std::string_view key, uint32_t value, const uint8_t* rec) {
  TreeFile& f = *t.file;
  const int L = f.infolen;
  if (value == 0) value = 0x7FFFFFFF;
  if (rec != t.info) std::memcpy(t.info, rec, size_t(L));
  Put32(t.info, value);
  uint8_t info[tree::kMaxInfo + 1];
  std::memcpy(info, t.info, size_t(L));
  if (int(key.size()) > tree::MaxKeyLen(L) || key.find('\0') != std::string_view::npos) {
    eprint("TreeAdd(%d): key of %d bytes refused (at most %d, no NUL)\r\n", t.nr, int(key.size()), tree::MaxKeyLen(L));
    return 3;
  }
  long r = t.miss && t.miss_changes == f.changes && t.miss_key == key ? 0 : FindIn(t, key);
  t.miss = false;
  if (r > 0) return 1;
  if (r < 0) {
    eprint("\r\n TreeAdd(): error in TreeFind() !");
    return 2;
  }
  int act = int(Get32(t.cur_blk));
  if (act > kBlock) {
    eprint("\r\n Error in TreeAdd: ActLen illegal : $%lx\r\n", long(act));
    std::string dump;
    char item[8];
    for (int i = 0; i < 257; ++i) {
      snprintf(item, sizeof item, "%02d ", t.cur_blk[i]);
      dump += item;
    }
    eprint("%s", dump.c_str());
    eprint("TreeAdd: Error#91\r\n");
    return -1;
  }
  int klen = int(key.size());
  if (act == 0) {  // empty root
    std::memset(t.work, 0, sizeof t.work);
    std::memcpy(t.work + 8, info, size_t(L));
    std::memcpy(t.work + 8 + L, key.data(), size_t(klen));
    Put32(t.work, uint32_t(klen + L + 13));
    if (!f.WriteBlock(f.rootptr, t.work)) {
      tree::Fatal(t.nr, 1310, "Cant write the write block");
      return 3;
    }
    return 0;
  }
  // An insert that splits appends up to one block per level plus a new
  // root; refuse it when those would pass the format's offset limit.
  if (act + klen + L + 5 > kBlock && f.end + int64_t(t.stkptr + 1) * kBlock > tree::kLastBlock) {
    if (!f.limit_logged) {
      eprint(
          "Tree (tree#%d): %s has reached the size limit of the tree format, adds are refused - "
          "REBUILD\r\n",
          t.nr, f.path.c_str());
      f.limit_logged = true;
    }
    return 3;
  }
  if (t.cur_blk != t.work) std::memcpy(t.work, t.cur_blk, kBlock);
  return InsertUp(t, f, info, key);
}

long UpdateIn(Tree& t, std::string_view key, long value, int pos) {
  TreeFile& f = *t.file;
  const int L = f.infolen;
  if (pos < 0 || pos > L - 4) {
    eprint("TreeUpdatePos(%d): position %d outside the record\r\n", t.nr, pos);
    return 3;
  }
  long r = FindIn(t, key);
  if (r < 0) return 3;
  if (r == 0) {
    if (tree_tm) print("\r\n TreeUpdate: Item not found(%.*s) --> Create it new \r\n", int(key.size()), key.data());
    // Only the value the caller gave: no bytes left over from an earlier record.
    std::memset(t.info, 0, sizeof t.info);
    long a = AddIn(t, key, uint32_t(value), t.info);
    if (a != 0) eprint("\r\n TreeUpdate(): error in TreeAdd() --> %ld!", a);
    return a;
  }
  if (t.cur_blk != t.work) std::memcpy(t.work, t.cur_blk, kBlock);
  int at = t.blkpos[t.stkptr] + 4 + pos;
  Put32(t.work + at, uint32_t(value));
  Put32(t.info + pos, uint32_t(value));
  if (!f.WriteBlock(t.filepos[t.stkptr], t.work)) {
    tree::Fatal(t.nr, 1310, "Cant write the write block");
    return 4;
  }
  return 0;
}

// Overwrites `count` words from byte `pos` of a present entry in one block
// write. 0, 3 absent or search failed, 4 write failed.
long UpdateWordsIn(Tree& t, std::string_view key, const uint32_t* words, int pos, int count) {
  TreeFile& f = *t.file;
  const int L = f.infolen;
  if (pos < 0 || count < 1 || pos + 4 * count > L) {
    eprint("TreeUpdatePos(%d): position %d outside the record\r\n", t.nr, pos);
    return 3;
  }
  if (FindIn(t, key) <= 0) return 3;
  if (t.cur_blk != t.work) std::memcpy(t.work, t.cur_blk, kBlock);
  int at = t.blkpos[t.stkptr] + 4 + pos;
  for (int i = 0; i < count; ++i) {
    Put32(t.work + at + 4 * i, words[i]);
    Put32(t.info + pos + 4 * i, words[i]);
  }
  if (!f.WriteBlock(t.filepos[t.stkptr], t.work)) {
    tree::Fatal(t.nr, 1310, "Cant write the write block");
    return 4;
  }
  return 0;
}

// The open slot `nr`, or nullptr.
Tree* Open(int nr) {
  Tree* t = tree::Slot(nr);
  return t && t->file ? t : nullptr;
}

}  // namespace

long TreeUpdateWords(int slot, std::string_view key, const uint32_t* words, int pos, int count) {
  Tree* t = Open(slot);
  if (!t) return 3;
  long r = UpdateWordsIn(*t, key, words, pos, count);
  if (treeDsp) print("{%d:tw%ld}", slot, r);
  return r;
}

void TreeHold(int slot) {
  if (Tree* t = Open(slot)) t->file->Hold();
}

long TreeCommit(int slot) {
  Tree* t = Open(slot);
  if (!t) return 0;
  return t->file->Commit() ? 0 : 4;
}

void TreeDrop(int slot) {
  if (Tree* t = Open(slot); t && t->file->holding) t->file->Drop();
}

size_t TreeHeldBlocks(int slot) {
  Tree* t = Open(slot);
  return t ? t->file->held.size() : 0;
}

long TreeFind(int slot, std::string_view key) {
  Tree* t = Open(slot);
  if (!t) return -1;
  long r = FindIn(*t, key);
  if (treeDsp) print("{%d:tf%ld}", slot, r);
  return r;
}

long TreeFind(int slot, std::string_view key, TreeRecord& rec) {
  long r = TreeFind(slot, key);
  if (r > 0) {
    const Tree& t = *Open(slot);
    rec.len = t.file->infolen;
    std::memcpy(rec.b.data(), t.info, size_t(rec.len));
  }
  return r;
}

TreeRecord TreeInfo(int slot) {
  TreeRecord rec;
  if (Tree* t = Open(slot)) {
    rec.len = t->file->infolen;
    std::memcpy(rec.b.data(), t->info, size_t(rec.len));
  }
  return rec;
}

long TreeAdd(int slot, std::string_view key, long value) {
  Tree* t = Open(slot);
  if (!t) return 2;
  long r = AddIn(*t, key, uint32_t(value), t->info);
  if (treeDsp) print("{%d:tn%ld}", slot, r);
  return r;
}

long TreeAdd(int slot, std::string_view key, long value, const TreeRecord& rec) {
  Tree* t = Open(slot);
  if (!t) return 2;
  long r = AddIn(*t, key, uint32_t(value), rec.b.data());
  if (treeDsp) print("{%d:tn%ld}", slot, r);
  return r;
}

long TreeUpdate(int slot, std::string_view key, long value) { return TreeUpdatePos(slot, key, value, 0); }

long TreeUpdatePos(int slot, std::string_view key, long value, int pos) {
  Tree* t = Open(slot);
  if (!t) return 3;
  long r = UpdateIn(*t, key, value, pos);
  if (treeDsp) print("{%d:ti%ld}", slot, r);
  return r;
}
