// Decoding of downloaded and stored articles into the files folder.
#pragma once
#include <string>

// After a body was fetched: decodes `file` into the group's folder below the
// files folder when the group asks for it (its own setting when it has
// download options, else "autodecodeflag").
void DownloadDecode(const std::string& group, const std::string& file);

// Decodes the stored articles `from`..`to` of `group` into the group's
// folder below the files folder. Returns the articles read, or -1 for an
// unknown group.
long DecodeStoredArticles(const std::string& group, long from, long to);
