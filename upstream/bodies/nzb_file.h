// NZB files (the public NZB 1.1 XML format) read into records: the files of
// a job with their groups and segments, checked against the limits below.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Limits of one NZB. A larger file, more segments or a larger segment
// refuses the whole NZB; an NZB of that size is far beyond any real post
// (200,000 segments of 500 KB are 100 GB).
inline constexpr int64_t kNzbMaxFileBytes = 64LL << 20;     // the NZB file itself
inline constexpr long kNzbMaxSegments = 200000;             // in the whole NZB
inline constexpr int64_t kNzbMaxSegmentBytes = 64LL << 20;  // `bytes` of one segment

struct NzbSegment {
  long number = 0;
  int64_t bytes = 0;
  std::string msgid;  // with its angle brackets, as BODY takes it
};

struct NzbFile {
  std::string subject, poster;
  int64_t date = 0;  // Unix time, 0 when absent or not a number
  std::vector<std::string> groups;
  std::vector<NzbSegment> segments;            // sorted by number, one per number
  long total = 0;                              // segments the file should have
  std::vector<std::pair<long, long>> missing;  // ranges of numbers not present
  // The name the file gets on disk: cleaned, distinct within the job.
  std::string name;

  int64_t Bytes() const;
  bool Complete() const { return missing.empty(); }
};

struct NzbJob {
  std::string title, category;
  std::string password;  // a hint for unpacking: never logged or shown
  std::vector<NzbFile> files;
  long Segments() const;
};

struct NzbRead {
  // Empty when the NZB was read; otherwise why it was refused (naming it).
  std::string refused;
  NzbJob job;
  // What was dropped or is missing, one message each (naming the NZB).
  std::vector<std::string> notes;
  bool ok() const { return refused.empty(); }
};

// Reads the NZB at `path`; `label` names it in the messages (`path` when empty).
NzbRead ReadNzbFile(const std::string& path, std::string_view label = {});
// Parses NZB text; `label` names it in the messages.
NzbRead ParseNzb(std::string_view text, std::string_view label);

// A message-id as the NZB holds it (without brackets) in the NNTP form:
// "<id>" of printable ASCII without blanks or angle brackets, at most 250
// bytes; empty when it cannot be one.
std::string NzbMessageId(std::string_view text);
