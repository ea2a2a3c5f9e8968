// Reading header lines of an article or a posting. The store (overview
// lines, the own Xref line), the decoder (the clean copy's header), the
// server (postings, delivery) and the upstream side (Xref of passed
// articles, the Lines of fetched bodies, the bag import) find header lines
// through here, so they agree on what a header is:
//  - the header is the lines before the first empty line (or the whole text
//    when there is none), and no more than the first kHeaderScanMax bytes
//    are looked at;
//  - names match without regard to case and must be followed by a colon;
//  - the first line of a name counts; a line that starts with a blank or TAB
//    continues the one before it (folding) and is joined to its value;
//  - a value loses the blanks and TABs around it and its CR.
// A scan gives back its fields as values (HeaderField), never through globals.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

constexpr size_t kHeaderScanMax = 8192;

// True when `line` is a header line called `name`.
bool HeaderNameIs(std::string_view line, std::string_view name);
// The value of one header line (what follows the colon), trimmed.
std::string_view HeaderLineValue(std::string_view line);

struct HeaderField {
  bool found = false;
  bool complete = true;  // false: the value's line did not end in the text looked at
  std::string value;
};

// The fields called `names[0..count)` in one pass over `text`.
void ScanHeaders(std::string_view text, const std::string_view* names, HeaderField* out, size_t count);

template <size_t N>
std::array<HeaderField, N> ScanHeaders(std::string_view text, const std::array<std::string_view, N>& names) {
  std::array<HeaderField, N> out;
  ScanHeaders(text, names.data(), out.data(), N);
  return out;
}

inline HeaderField ScanHeader(std::string_view text, std::string_view name) {
  HeaderField f;
  ScanHeaders(text, &name, &f, 1);
  return f;
}
