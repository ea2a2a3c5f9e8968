// The Xref header line of a stored article: newsreaders use it to mark an
// article read in every group it names, so it must name this server's
// groups and numbers, not those of the server the article came from.
#pragma once
#include <string>
#include <string_view>

// Rewrites the article in `file`: its first Xref line (with the lines folded
// onto it) becomes "Xref: SERVER GROUP:NUMBER", further Xref lines go, every
// other byte stays as it is. An article without an Xref line in its first
// kHeaderScanMax bytes is left alone. `held`: the file's bytes when the
// caller holds them (they are then not read back, the file is written from
// them); empty: read from the file. 0 done (or nothing to do); -1 the file
// could not be read or rewritten, and is then unchanged.
int SetOwnXref(const std::string& file, std::string_view server, std::string_view group, long number,
               std::string_view held = {});
