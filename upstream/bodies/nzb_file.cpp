// The NZB reader: expat parses; DTD internal subsets, entity declarations and
// external or undefined entities stop it, so no entity is ever expanded and
// nothing is fetched.
#include "upstream/bodies/nzb_file.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "decode/file_names.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// CharacterData stops appending at this size, so a longer message-id is cut off and will fail as
// an id.
constexpr size_t kMaxText = 4096;  // text kept of one element (a message-id, a group)
constexpr size_t kMaxNotes = 50;   // messages listed; the rest are counted
constexpr size_t kMaxName = 255;   // a Linux file name (CleanFilename leaves up to 259)

// A piece of outside text safe to quote in a message: control bytes shown
// as '?', at most 80 bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Example: "ab" with a control byte then "c" gives "ab?c" in quotes; text over 80 bytes keeps
  // its first 80 and ends with "...".
  for (char c : s.substr(0, 80)) out += (static_cast<unsigned char>(c) < 32 || c == 0x7F) ? '?' : c;
  return out + (s.size() > 80 ? "...\"" : "\"");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number of at most 18 digits; -1 when `s` is none.
int64_t Decimal(std::string_view s) {
  s = Trim(s);
  // Eighteen digits stay below the int64 maximum, so the loop cannot overflow; " 42 " gives 42,
  // while "4a" and "" give -1.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The element name without a namespace prefix.
std::string_view Local(const XML_Char* name) {
  std::string_view n = name;
  // Example: "nzb:file" gives "file", and a name without a colon is returned whole.
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expat passes attributes as name/value pairs ending in a null; names are matched without prefix,
// so "x:subject" matches "subject".
const XML_Char* Attr(const XML_Char** attrs, std::string_view want) {
  for (int i = 0; attrs[i]; i += 2)
    if (Local(attrs[i]) == want) return attrs[i + 1];
  return nullptr;
}

// State shared by all expat handlers through the parser's user data: path gives each element its
// parent for In(), and text with collecting gathers one element's content between its start and
// end tags, while seg holds the segment being built until its end tag.
struct Parse {
  XML_Parser parser = nullptr;
  std::string label;
  NzbRead result;
  // Messages with the number of their file (1 on, 0 for none), named
  // when the names are known; past kMaxNotes only counted.
  std::vector<std::pair<size_t, std::string>> notes;
  size_t dropped_notes = 0;
  std::vector<std::string> path;  // open elements, local names
  std::string text;               // text of the element being collected
  bool collecting = false;
  std::string meta_type;
  NzbSegment seg;
  long segments_seen = 0;

  // File numbers in notes are 1-based; only the first kMaxNotes notes are kept and the rest are
  // counted, then reported as one "more problems" line.
  void Note(size_t file, std::string msg) {
    if (notes.size() < kMaxNotes)
      notes.emplace_back(file, std::move(msg));
    else
      ++dropped_notes;
  }
  void Refuse(std::string why) {
    // Only the first refusal is kept, so later handler calls cannot overwrite the reason.
    if (result.refused.empty()) result.refused = "NZB " + label + " refused: " + why;
    XML_StopParser(parser, XML_FALSE);
  }
  bool In(std::string_view parent) const { return path.size() >= 2 && path[path.size() - 2] == parent; }
  // The count is taken after the file's push_back, so it is the current file's 1-based number.
  std::string FileRef() const { return "file " + std::to_string(result.job.files.size()); }
};

void StartElement(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& p = *static_cast<Parse*>(data);
  p.path.emplace_back(Local(name));
  const std::string& el = p.path.back();
  // Collecting is reset at every start tag, so only the element types handled below gather text,
  // and text does not leak into nested elements.
  p.collecting = false;
  if (el == "file" && p.In("nzb")) {
    NzbFile f;
    if (const char* v = Attr(attrs, "subject")) f.subject = v;
    if (const char* v = Attr(attrs, "poster")) f.poster = v;
    // An invalid or missing date becomes 0, since Decimal's -1 is raised to 0.
    if (const char* v = Attr(attrs, "date")) f.date = std::max<int64_t>(Decimal(v), 0);
    p.result.job.files.push_back(std::move(f));
  } else if (el == "meta" && p.In("head")) {
    const char* type = Attr(attrs, "type");
    p.meta_type = type ? type : "";
    p.collecting = true;
  } else if (el == "group" && p.In("groups") && !p.result.job.files.empty()) {
    p.collecting = true;
  } else if (el == "segment" && p.In("segments") && !p.result.job.files.empty()) {
    // The count runs over all files of the NZB, so the cap limits the whole job rather than one
    // file.
    if (++p.segments_seen > kNzbMaxSegments) {
      p.Refuse("it names more than " + std::to_string(kNzbMaxSegments) + " segments");
      return;
    }
    const char* number = Attr(attrs, "number");
    const char* bytes = Attr(attrs, "bytes");
    p.seg = NzbSegment{};
    // Decimal allows 18 digits, so the value is clamped to kNzbMaxSegments + 1 to fit a long while
    // still failing the range check at the end tag; a missing or invalid number is -1.
    p.seg.number = number ? long(std::min<int64_t>(Decimal(number), kNzbMaxSegments + 1)) : -1;
    // A missing bytes attribute counts as 0, but one present and not a number within
    // kNzbMaxSegmentBytes refuses the whole NZB.
    p.seg.bytes = bytes ? Decimal(bytes) : 0;
    if (bytes && (p.seg.bytes < 0 || p.seg.bytes > kNzbMaxSegmentBytes)) {
      p.Refuse(p.FileRef() + ": segment " + Quote(number ? number : "") + " has bytes=" + Quote(bytes) + " (at most " +
               std::to_string(kNzbMaxSegmentBytes) + ")");
      return;
    }
    p.collecting = true;
  }
  p.text.clear();
}

// Only elements that StartElement marked as collecting are handled; their text is trimmed and
// stored into the last file, the job's meta fields or the pending segment.
void EndElement(void* data, const XML_Char*) {
  auto& p = *static_cast<Parse*>(data);
  // The name is copied because pop_back on the next line would leave a reference dangling.
  const std::string el = p.path.back();
  const bool collected = p.collecting;
  p.path.pop_back();
  p.collecting = false;
  if (!collected) return;
  std::string_view text = Trim(p.text);
  auto& job = p.result.job;
  if (el == "meta") {
    // Other meta types are ignored; a repeated type overwrites the earlier value.
    if (p.meta_type == "title") job.title = text;
    if (p.meta_type == "category") job.category = text;
    if (p.meta_type == "password") job.password = text;
  } else if (el == "group") {
    if (!text.empty()) job.files.back().groups.emplace_back(text);
  } else if (el == "segment") {
    NzbSegment& s = p.seg;
    // Numbers that were missing, invalid or clamped to kNzbMaxSegments + 1 in StartElement all
    // fail here and drop only this segment, not the NZB.
    if (s.number < 1 || s.number > kNzbMaxSegments) {
      p.Note(job.files.size(), "a segment numbered outside 1.." + std::to_string(kNzbMaxSegments) + " was dropped");
      return;
    }
    // The collected text is trimmed; it becomes the segment's message-id in bracketed form, or the
    // segment is dropped with a note.
    s.msgid = NzbMessageId(text);
    if (s.msgid.empty()) {
      p.Note(job.files.size(),
             "segment " + std::to_string(s.number) + " dropped: " + Quote(text) + " is not a message-id");
      return;
    }
    job.files.back().segments.push_back(std::move(s));
  }
}

void CharacterData(void* data, const XML_Char* s, int len) {
  auto& p = *static_cast<Parse*>(data);
  // Expat may deliver one element's text in several pieces; each is appended until kMaxText bytes
  // are held, and the rest is dropped.
  if (p.collecting && p.text.size() < kMaxText) p.text.append(s, std::min<size_t>(len, kMaxText - p.text.size()));
}

// The standard NZB DOCTYPE names an outside DTD that is never read; an
// internal subset is where entities are declared, so it refuses the NZB.
void StartDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int has_internal_subset) {
  auto& p = *static_cast<Parse*>(data);
  // Refuse stops the parser, so nothing after the DOCTYPE is parsed.
  if (has_internal_subset) p.Refuse("it holds a DTD (an internal DOCTYPE subset)");
}

void EntityDecl(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                const XML_Char*, const XML_Char*) {
  static_cast<Parse*>(data)->Refuse("it declares the entity " + Quote(name));
}

void SkippedEntity(void* data, const XML_Char* name, int) {
  static_cast<Parse*>(data)->Refuse("it uses the undefined entity " + Quote(name));
}

int ExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  auto& p = *static_cast<Parse*>(XML_GetUserData(parser));
  // Returning an error status makes expat fail the parse; the refusal text is set first so it
  // replaces the generic XML error.
  if (p.result.refused.empty()) p.result.refused = "NZB " + p.label + " refused: it refers to an external entity";
  return XML_STATUS_ERROR;
}

// The file's name from the subject: the quoted name ("name" yEnc (1/5)),
// else a name with a known type; cleaned like every decoded name.
std::string SubjectFileName(std::string_view subject) {
  // Example: 'pics "a.jpg" yEnc (1/5)' gives "a.jpg" from the first pair of double quotes.
  std::string raw;
  size_t a = subject.find('"');
  size_t b = a == std::string_view::npos ? a : subject.find('"', a + 1);
  // An empty quoted pair ("") does not count as a name and falls through to the search for a name
  // with a known type.
  if (b != std::string_view::npos && b > a + 1)
    raw = subject.substr(a + 1, b - a - 1);
  else if (auto n = ExtractFilename(subject, true))
    raw = std::string(subject.substr(n->offset, n->length));
  std::string buf = raw;
  // CleanFilename works in place on a C string and may leave up to 259 characters, so the buffer
  // has room for at least that plus a terminator whatever the raw length.
  buf.resize(std::max<size_t>(raw.size(), 259) + 1, '\0');
  CleanFilename(buf.data());
  buf = plat::CutUtf8(buf.c_str(), kMaxName);
  // A refused or unusable name falls back to "noname"; DistinctName later tells several of them
  // apart.
  if (FilenameRefused(buf) || !plat::NameInFolderOk(buf)) return "noname";
  return buf;
}

// `name`, or "stem (k).ext" for the first k that no other file of the job has.
std::string DistinctName(const std::string& name, std::set<std::string>& used) {
  // Example: with "a.rar" already used, the next "a.rar" becomes "a (2).rar" and a third "a
  // (3).rar".
  if (used.insert(name).second) return name;
  size_t dot = name.rfind('.');
  // A leading dot, no dot, or an extension longer than 32 bytes counts as no extension, so ".nfo"
  // becomes ".nfo (2)"; the stem is cut so stem, suffix and extension fit kMaxName.
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 32) dot = name.size();
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  for (long k = 2;; ++k) {
    const std::string suffix = " (" + std::to_string(k) + ")";
    std::string n = plat::CutUtf8(stem, kMaxName - suffix.size() - ext.size()) + suffix + ext;
    if (used.insert(n).second) return n;
  }
}

// Sorts a file's segments, keeps the first of each number, and finds the
// numbers that are missing up to the total the subject announces.
void Settle(Parse& p, NzbFile& f, size_t index) {
  // A stable sort keeps duplicates in document order, so the one kept below is the first named in
  // the NZB.
  std::stable_sort(f.segments.begin(), f.segments.end(),
                   [](const NzbSegment& a, const NzbSegment& b) { return a.number < b.number; });
  std::vector<NzbSegment> kept;
  kept.reserve(f.segments.size());
  for (auto& s : f.segments) {
    if (!kept.empty() && kept.back().number == s.number) {
      p.Note(index + 1, "segment " + std::to_string(s.number) + " named twice; the first one is kept");
      continue;
    }
    kept.push_back(std::move(s));
  }
  f.segments = std::move(kept);
  // The total is the highest kept number, raised to the subject's (n/m) total only when that is
  // larger and within kNzbMaxSegments.
  long total = f.segments.empty() ? 0 : f.segments.back().number;
  PartMarker m = ExtractSection(f.subject, '(', ')');
  if (m.result == 0 && m.total > total && m.total <= kNzbMaxSegments) total = m.total;
  f.total = total;
  // Gaps become ranges: segments 1, 2, 4 with a subject marker of 5 give missing (3,3) and then
  // (5,5) from the final check.
  long next = 1;
  for (const auto& s : f.segments) {
    if (s.number > next) f.missing.emplace_back(next, s.number - 1);
    next = s.number + 1;
  }
  if (next <= total) f.missing.emplace_back(next, total);
}

}  // namespace

// Segments without a bytes attribute count 0 here.
int64_t NzbFile::Bytes() const {
  int64_t n = 0;
  for (const auto& s : segments) n += s.bytes;
  return n;
}

long NzbJob::Segments() const {
  long n = 0;
  for (const auto& f : files) n += long(f.segments.size());
  return n;
}

// Brackets are optional in the input and always present in the result: "abc@x" and " <abc@x> "
// both give "<abc@x>"; ids over 248 characters, or holding blanks, control or non-ASCII bytes or
// inner brackets, give "".
std::string NzbMessageId(std::string_view text) {
  text = Trim(text);
  // Some NZBs keep the brackets; the id is the same.
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 248) return "";
  for (char c : text)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F || c == '<' || c == '>')
      return "";
  return "<" + std::string(text) + ">";
}

NzbRead ParseNzb(std::string_view text, std::string_view label) {
  Parse p;
  p.label = label;
  // The size limit is checked before a parser is created.
  if (int64_t(text.size()) > kNzbMaxFileBytes) {
    p.result.refused = "NZB " + p.label + " refused: it is larger than " + std::to_string(kNzbMaxFileBytes) + " bytes";
    return std::move(p.result);
  }
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) {
    p.result.refused = "NZB " + p.label + " refused: no memory for the XML parser";
    return std::move(p.result);
  }
  p.parser = parser;
  XML_SetUserData(parser, &p);
  XML_SetElementHandler(parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser, CharacterData);
  XML_SetStartDoctypeDeclHandler(parser, StartDoctype);
  XML_SetEntityDeclHandler(parser, EntityDecl);
  XML_SetSkippedEntityHandler(parser, SkippedEntity);
  XML_SetExternalEntityRefHandler(parser, ExternalEntity);
  // With parameter entities never parsed, an external DTD named by the DOCTYPE is not read.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text is in memory, so one call with isFinal set parses it; a Refuse inside a handler
  // stops the parser and makes this call fail, keeping the refusal text instead of the generic XML
  // error.
  const bool parsed = XML_Parse(parser, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
  if (!parsed && p.result.refused.empty())
    p.result.refused = "NZB " + p.label + " refused: not well-formed XML (" +
                       XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser)) + ")";
  XML_ParserFree(parser);
  // A refused or unparsed NZB returns with an empty job and without the collected notes, so
  // callers never see part of a job.
  if (!p.result.ok()) {
    p.result.job = NzbJob{};
    return std::move(p.result);
  }
  auto& files = p.result.job.files;
  std::set<std::string> used;
  // Names are chosen in document order before any file is dropped, so a file dropped later still
  // holds its name and the next duplicate becomes "name (2).ext".
  for (auto& f : files) f.name = DistinctName(SubjectFileName(f.subject), used);
  for (size_t i = 0; i < files.size(); ++i) Settle(p, files[i], i);
  // A file of which no segment is left cannot be fetched at all.
  std::vector<std::string> names;
  std::vector<NzbFile> kept;
  for (size_t i = 0; i < files.size(); ++i) {
    // Names of every file are kept, dropped ones included, because notes carry the 1-based index
    // of the file in document order and look its name up here.
    names.push_back(files[i].name);
    if (files[i].segments.empty())
      p.Note(i + 1, "no usable segment; the file was dropped");
    else
      kept.push_back(std::move(files[i]));
  }
  files = std::move(kept);
  for (const auto& [file, msg] : p.notes)
    p.result.notes.push_back(p.label + ": " +
                             (file ? "file " + std::to_string(file) + " (" + names[file - 1] + "): " : "") + msg);
  // Dropping files can leave none; the NZB is then refused and its emptied job returned alongside
  // any notes gathered so far.
  if (files.empty()) {
    p.result.refused = "NZB " + p.label + " refused: it names no file with a usable segment";
    p.result.job = NzbJob{};
  }
  if (p.dropped_notes)
    p.result.notes.push_back(p.label + ": and " + std::to_string(p.dropped_notes) + " more problems");
  return std::move(p.result);
}

NzbRead ReadNzbFile(const std::string& path, std::string_view label) {
  // An empty label makes the path itself the name used in every refusal and note.
  const std::string name(label.empty() ? std::string_view(path) : label);
  std::string text;
  int64_t size = 0;
  // At most one byte past kNzbMaxFileBytes is read, so an oversized file is not loaded whole; the
  // size it reports is checked against the limit before any parsing.
  if (!plat::ReadHead(path, size_t(kNzbMaxFileBytes) + 1, text, size)) {
    NzbRead r;
    r.refused = "NZB " + name + " refused: it cannot be read";
    return r;
  }
  if (size > kNzbMaxFileBytes) {
    NzbRead r;
    r.refused = "NZB " + name + " refused: it is larger than " + std::to_string(kNzbMaxFileBytes) + " bytes";
    return r;
  }
  return ParseNzb(text, name);
}
