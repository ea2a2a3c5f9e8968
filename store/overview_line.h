// The fields of one overview line (or a job line of the same form) and the
// texts derived from them: the scanner every reader of such lines uses.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The fields of one overview line (copies: the line may go).
struct XoverFields {
  long sx_number = 0;
  std::string sx_subject, sx_from, sx_date, sx_msgid, sx_references;
  long sx_size = 0, sx_lines = 0;
  std::string sx_ext1, sx_ext2;
  long sx_creation = 0;
  int sx_deleted = 0;
};

// Parses `line` into `x`, which a caller scanning many lines keeps to reuse
// its strings: 0 parsed, 1 error (logged; the fields are cleared). `copy` is
// kept for callers that pass a line they still need.
int ScanXover(const std::string& line, int copy, XoverFields& x);
// The same for a line the caller holds (no copy of the whole line).
int ScanXoverLine(std::string_view line, XoverFields& x);
// CR, LF and NUL in `n` bytes of overview text (a field, or a line without
// its line end) become spaces: a provider's field must not end or split a
// line that a newsreader reads.
void BlankOverviewBreaks(char* p, size_t n);
inline void BlankOverviewBreaks(std::string& s) { BlankOverviewBreaks(s.data(), s.size()); }
// The subject reduced to its letters, in lower case.
std::string MakeXldSubject(std::string_view subject);

// Seconds since 1970 (UTC) of an article's Date text ("[Wdy, ]dd Mon yyyy
// hh:mm:ss zone"); -1 when it names no day, month and year.
long ArticleDateSeconds(std::string_view date);
