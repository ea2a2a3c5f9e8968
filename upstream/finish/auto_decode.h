// Decoding of downloaded and stored articles into the files folder.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "decode/autodecode.h"

// After a body was fetched: decodes the article in `file` into the group's
// folder below the files folder when the group asks for it (its own setting
// when it has download options, else "autodecodeflag": 0 none, 1 every
// group, 2 the binary groups). `held`: the file's bytes when the caller holds
// them (the file is then not read), or empty.
void DownloadDecode(const std::string& group, const std::string& file, std::string_view held = {});
// A group of binary posts: one part of its name is "binaries".
bool BinaryGroup(std::string_view group);

// What decoding a range of stored articles did.
struct RangeDecode {
  long articles = 0;                  // articles read
  long failed = 0;                    // articles whose attachment failed
  long later_parts = 0;               // later parts of multipart posts passed over
  std::vector<DecodedFile> files;     // written, or already there ("duplicate")
  std::vector<std::string> problems;  // "article N: why"
};

// Decodes the stored articles `from`..`to` of `group` into the group's
// folder below the files folder, each on its own; an article holding part 1
// of a multipart yEnc post is decoded together with the articles right
// after it that hold its next parts in order. False for an unknown group.
bool DecodeStoredArticles(const std::string& group, long from, long to, RangeDecode& out);
