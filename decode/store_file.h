// Where a decoded attachment goes: the temporary file and its final,
// numbered name in the target folder.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Creates the temporary file anew (removing an old one first); nullptr on
// failure.
FILE* CreateTemp(const std::string& path);
// CRC-32 of a whole file (0 when it cannot be read).
uint32_t FileCrc(const std::string& path);

struct StoreResult {
  enum Kind { Stored, Duplicate, Overflow, Failed } kind = Failed;
  std::string name;  // file name without folder
  std::string path;  // full path
};
// Gives `temp` the name base + ext in `dir`, or base + "_NNN" + ext (001 to
// 099) when taken by a different file; an identical file of one of these
// names makes it a duplicate (the temporary file stays).
StoreResult StoreTempAs(const std::string& temp, const std::string& dir, const char* base, const char* ext);
