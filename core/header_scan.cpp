/*
 * Finds the wanted header fields of an article in one pass over at most kHeaderScanMax bytes. Each
 * field is filled once, and a field stays open while its folded continuation lines follow. The
 * scan stops at the first empty or bare-CR line. It also stops once every field is found and the
 * last one's folding is over. Helpers trim blanks and CRs and drop CRs from folded text.
 */
#include "core/header_scan.h"

#include <strings.h>

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks, TABs and CRs from both ends, so a CRLF line's value loses its CR too.
std::string_view Trim(std::string_view v) {
  while (!v.empty() && (Blank(v.front()) || v.front() == '\r')) v.remove_prefix(1);
  while (!v.empty() && (Blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Keeps the leading blank of a folded line, so "a\r\n b" joins to "a b".
void AppendWithoutCr(std::string& to, std::string_view v) {
  for (char c : v)
    if (c != '\r') to += c;
}

}  // namespace

// The colon must come right after the name. For the name "Lines", "lines: 12" matches, but
// "Lines-X: 1" and "Lines : 1" do not. The size test keeps the index inside the line.
bool HeaderNameIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string_view HeaderLineValue(std::string_view line) {
  size_t colon = line.find(':');
  // A line without a colon has an empty value.
  return colon == std::string_view::npos ? std::string_view() : Trim(line.substr(colon + 1));
}

void ScanHeaders(std::string_view text, const std::string_view* names, HeaderField* out, size_t count) {
  // A line cut by this limit has no newline, so its field is marked incomplete.
  text = text.substr(0, kHeaderScanMax);
  HeaderField* open = nullptr;  // the field whose folded lines may follow
  size_t left = count;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    bool ended = nl != std::string_view::npos;
    std::string_view line = text.substr(pos, ended ? nl - pos : std::string_view::npos);
    pos = ended ? nl + 1 : text.size();
    // In CRLF text the separating empty line arrives as "\r".
    if (line.empty() || line == "\r") break;  // end of the header
    // A folded line after an unwanted header, or before any field, is skipped because nothing is
    // open.
    if (Blank(line.front())) {
      if (open) {
        AppendWithoutCr(open->value, line);
        open->complete = ended;
      }
      continue;
    }
    if (open) {
      // Blanks at the end of a folded value go too.
      while (!open->value.empty() && Blank(open->value.back())) open->value.pop_back();
      open = nullptr;
      // The scan stops only here, after the last found field's folded lines have been taken.
      // Stopping at the moment that field was found would lose its continuation.
      if (left == 0) break;
    }
    for (size_t i = 0; i < count; ++i) {
      // Skipping fields already found makes the first occurrence of a repeated name win.
      if (out[i].found || !HeaderNameIs(line, names[i])) continue;
      out[i].found = true;
      out[i].complete = ended;
      out[i].value.assign(HeaderLineValue(line));
      open = &out[i];
      --left;
      break;
    }
  }
  // Text that ends while a field is still open gets the same trailing-blank trim.
  if (open)
    while (!open->value.empty() && Blank(open->value.back())) open->value.pop_back();
}
