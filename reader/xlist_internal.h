// Shared by the files of the header list; not for other folders.
#pragma once
#include <string>
#include <string_view>
#include <vector>

bool IsGoodAuthor(std::string_view from);
void XoverClear();
void XoverLoadTimeZone();
// The message-id index look-up of an entry (availability, servers, state).
void XoverLookup(long entry, bool keep_flag);
// Appends a line to the load warning and logs it.
void LoadWarn(const char* text);

// printf into a string.
std::string FormatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The group's file-name tree, open in its own slot while its list is shown
// (when [server] xov_check_filenames is on and the group has one).
constexpr int kReaderFileSlot = 7;
void FileTreeOpen(int group_nr);
void FileTreeClose();
// Flag 4 (and xl_file, xl_flen) for an entry whose subject names a file the
// tree holds.
void FileNameCheck(long entry);
