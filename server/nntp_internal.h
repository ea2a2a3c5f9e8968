// The interpreter's command table and the handlers shared among its files.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "server/nntp.h"

struct NntpEntry {
  std::string_view word;        // the command word, lower case
  bool in_auth;                 // served before authentication (state 4)
  uint32_t right;               // permission bit asked through Access(); 0 none
  bool data_limit;              // counts against the per-caller data limit
  int max_args;                 // words the command takes at most; -1 its handler checks
  NntpHandler handler;          // nullptr: recognised, not available yet
  std::string_view capability;  // CAPABILITIES line once the handler exists
};

// The table in the order of the checks.
const std::vector<NntpEntry>& NntpTable();

void NntpMode(int slot, const NntpLine& line);
void NntpSharing(int slot, const NntpLine& line);
// "500 Command not recognized (%s)".
void NntpUnknown(int slot, const NntpLine& line);
// The reply to a recognised command whose handler is not there yet.
void NntpNotYet(int slot, const NntpLine& line);
