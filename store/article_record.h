// The article record: the 16-byte info record of the message-id index
// "msg-tree.dat" (tree slot 1), four signed 32-bit little-endian words:
//
//   0  status   bits below; never 0 in the file
//   4  group    code of the group holding the header (and a group article
//               file); for an article in the data base: minus the file number
//   8  number   header number in that group; after storing in a group
//               article file its article number; in the data base: minus the
//               byte offset of its record
//   12 servers  OR of the server bits of every upstream server that offered it
#pragma once
#include <cstdint>
#include <string_view>

enum : uint32_t {
  kStHeader = 0x001,  // header in a group's overview
  kStFile = 0x002,    // article is a group article file
  kStCancelled = 0x004,
  kStExpired = 0x008,    // expired or deleted
  kStIgnore = 0x010,     // superseded
  kStKeep = 0x040,       // never expire
  kStBase = 0x080,       // article is in the data base
  kStCrosspost = 0x200,  // header also added to a further group
};

struct ArticleRecord {
  uint32_t status = 0;
  int32_t group = 0;
  int32_t number = 0;
  uint32_t servers = 0;
};

// The one rule for "the article itself is on disk".
inline bool ArticleOnDisk(uint32_t status) { return (status & (kStFile | kStBase)) != 0 && (status & kStExpired) == 0; }
inline bool ArticleKnown(uint32_t status) { return (status & (kStHeader | kStFile | kStExpired | kStBase)) != 0; }

// True when `msgid` can be a key of the index (not empty, no NUL, not longer
// than the index accepts). Callers refuse other ids before any lookup.
bool MsgIdStorable(std::string_view msgid);
// True when `id` is a message-id as the news format defines it: "<" left
// "@" right ">", printable ASCII without blanks, at most 250 octets, and
// storable. Every id a provider or a poster hands in is checked here first.
bool MsgIdValid(std::string_view id);

// Looks a message-id up: 1 found (record filled), 0 not found, -1 the search
// failed or the id cannot be a key.
int ArticleFind(std::string_view msgid, ArticleRecord& rec);
// Writes status, group and number together in one block write, so a crash
// leaves the old record or the new one. A status of 0 is never written.
// 0 done, 1 failed.
int ArticleWrite(std::string_view msgid, const ArticleRecord& rec);
