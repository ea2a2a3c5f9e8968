// The slot table shared by the tree operations (tree.cpp) and the calls
// that open, create and close tree files (tree_open.cpp): per slot the open
// file and the state of the slot's last search, so that a search or add in
// one slot never disturbs the path another slot is in the middle of.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "store/tree.h"
#include "store/tree_format.h"

namespace tree {

struct Tree {
  int nr = 0;                      // the slot's number, for the log
  std::shared_ptr<TreeFile> file;  // nullptr when the slot is closed
  // The path of the last search: block offset and entry offset per depth
  // (0 = the root), and the depth reached.
  int64_t filepos[100] = {};
  int blkpos[100] = {};
  int stkptr = 0;
  // The block the last search ended in (root copy, cache or `work`).
  const uint8_t* cur_blk = nullptr;
  // The info record the last find found, and the one an add without a
  // record of its own stores.
  uint8_t info[kMaxInfo + 1] = {};
  // The last search found nothing: an add of that key right after it goes
  // on from its path when the file has not changed since.
  bool miss = false;
  uint64_t miss_changes = 0;
  std::string miss_key;
  // Work buffer: one block plus room for one entry before a split.
  uint8_t work[kWorkSize] = {};
};

// Slot `nr`, or nullptr when the number is not a slot.
Tree* Slot(int nr);

// The open file of slot `nr`, or nullptr.
inline TreeFile* FileOf(int nr) {
  Tree* t = Slot(nr);
  return t ? t->file.get() : nullptr;
}

// Logs "Tree (tree#n): Fatal Error: code [text]".
void Fatal(int slot, int code, const char* text);

}  // namespace tree
