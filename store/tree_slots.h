// The slot table shared by the tree operations (tree.cpp) and the calls
// that open, create and close tree files (tree_open.cpp).
#pragma once
#include <memory>

#include "store/tree.h"
#include "store/tree_format.h"

namespace tree {

extern std::shared_ptr<TreeFile> slots[kTreeSlots];

// The file of the slot `tree_nr` names, or nullptr.
inline TreeFile* Current() {
  if (tree_nr < 0 || tree_nr >= kTreeSlots) return nullptr;
  return slots[tree_nr].get();
}

// Drops the remembered last search (its blocks may be gone).
void ForgetSearch();

// Logs "Tree (tree#n): Fatal Error: code [text]".
void Fatal(int code, const char* text);

}  // namespace tree
