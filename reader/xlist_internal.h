// Shared by the files of the header list; not for other folders.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct FilterLists {
  std::vector<std::string> good, kill, skill;
  std::unordered_set<std::string> good_set;
};
extern FilterLists xov_filters;

bool IsGoodAuthor(std::string_view from);
// True while the message-id hash holds every entry of the list exactly once
// (a load that checked for duplicates built it); HashClear ends it.
extern bool hash_complete;
void XoverClear();
void XoverLoadTimeZone();
// The message-id index look-up of an entry (availability, servers, state).
void XoverLookup(long entry, bool keep_flag);
// Appends a line to the load warning and logs it.
void LoadWarn(const char* text);

// printf into a string.
std::string FormatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
