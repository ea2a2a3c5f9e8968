// Names of decoded files: the cleaning of an attachment's name, and the file names and part markers found in subjects.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// Makes an attachment name safe in place (at most 259 bytes): directories
// cut off, forbidden characters trimmed or replaced. A name that is not
// valid UTF-8 is taken as Latin-1 and converted. Returns the changes made.
int CleanFilename(char* name);
// True for the names that must never be created: "", "." and "..".
bool FilenameRefused(std::string_view name);

// A file name found in a subject (lower case) and where it stands there.
struct SubjectName {
  std::string name;
  size_t offset = 0, length = 0;
};
// File name in a subject; none for a reply ("re:") or a text of 1001
// characters or more. A quoted name may hold blanks.
std::optional<SubjectName> CheckForFilenames(std::string_view text);
// The same without the quoted names; a reply yields one only with `anyway`.
std::optional<SubjectName> ExtractFilename(std::string_view text, bool anyway);

// Part marker "(3/12)" or "[1/4]" between `open` and `close`, the last one
// that is complete: result 0 found (section of total, pos at `open`), 1
// none, 2 an "ALL/" marker.
struct PartMarker {
  int result = 1;
  int section = 0, total = 0, pos = 0;
};
PartMarker ExtractSection(std::string_view text, char open, char close);

// Removes "Newsgroups:", "Received:" and "To:" (with continuation lines)
// from the header part of an article text.
void CleanHeader(std::string& text);
