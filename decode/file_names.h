// Names of decoded files: the cleaning of an attachment's name, and the file names and part markers found in subjects.
#pragma once
#include <string>
#include <string_view>

// Makes an attachment name safe in place (at most 259 bytes): directories
// cut off, forbidden characters trimmed or replaced. A name that is not
// valid UTF-8 is taken as Latin-1 and converted. Returns the changes made.
int CleanFilename(char* name);
// True for the names that must never be created: "", "." and "..".
bool FilenameRefused(std::string_view name);

// File name in a subject. mode 0 stores it in found_filename and returns 1
// (0 when none); another mode returns 0.
extern std::string found_filename;
extern int chkfile_offset, chkfile_length;
extern int xjoin_mode;
int CheckForFilenames(int mode, std::string_view text);
// 0 with the name in ext_fname and its offset in ext_nameoffset; -1 none.
extern std::string ext_fname;
extern int ext_nameoffset;
int ExtractFilename(std::string_view text, int anyway);

// Part marker "(3/12)" or "[1/4]" between ext_brack1 and ext_brack2:
// 0 found (ext_section, ext_total, ext_pos), 1 none, 2 an "ALL/" marker.
extern char ext_brack1, ext_brack2;
extern int ext_section, ext_total, ext_pos;
int ExtractSection(std::string_view text);

// Removes "Newsgroups:", "Received:" and "To:" (with continuation lines)
// from the header part of an article text.
void CleanHeader(std::string& text);
