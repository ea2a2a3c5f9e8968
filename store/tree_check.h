// Structure check of a tree file, independent of the slots: walks every
// block from the root and reports what is wrong. Used by the tree checker
// tool and by the verify and repair of the store.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct TreeCheckReport {
  std::vector<std::string> errors;  // structure faults: the tree needs a rebuild
  std::vector<std::string> notes;   // harmless: unreferenced blocks, partial tail
  int infolen = 0;
  int64_t file_size = 0;
  int64_t blocks = 0;  // blocks reached from the root
  int64_t entries = 0;
  int64_t key_bytes = 0;
  int depth = 0;  // levels, the root counted
};

// Visits every entry in key order (key, info record of `infolen` bytes).
using TreeVisitor = std::function<void(std::string_view key, const uint8_t* info)>;

// Checks the tree file at `path`: header, block alignment, used lengths,
// key terminators, child pointers (inside the file, each block reached
// once), key order within blocks and against the parents' keys, and equal
// depth of all leaves. Returns true when no error was found.
bool TreeCheckFile(const std::string& path, TreeCheckReport& report, const TreeVisitor& visit = {});

// The checker tool: checks each file named, prints its figures, errors and
// notes to `out`. Exit code 0 all clean, 1 an error found, 2 no file given.
int TreeCheckTool(int argc, char** argv, FILE* out);
