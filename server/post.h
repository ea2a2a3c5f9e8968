// Posting intake: POST and IHAVE, the line writer that turns the received
// pieces into a posting file, and the completion that adds the missing
// header lines and stores the article (or files it in the group's
// moderation mailbox).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "server/nntp.h"

void NntpPost(int slot, const NntpLine& line);
void NntpIhave(int slot, const NntpLine& line);
// A posting slot's pacing timer expired: read on as if the socket had reported.
void ServerPacedRead(int slot);
// The pacing countdown of a posting slot ran out (registered with the tick).
void PostingPaceTimeout(int slot);
// A posting being received on a slot that ends is dropped.
void PostingAbort(int slot);
void PostCounter(int delta);
// Registered with the connection table: a posting whose caller hung up or
// went quiet is dropped.
enum class SlotEnd;
void PostSlotEnd(int slot, SlotEnd why);

// Line writer state of one article being received.
struct PostState {
  std::string file_name;  // the posting file
  std::string newsgroup;  // first group of the last Newsgroups line
  std::string offered;    // the message-id an IHAVE offered (empty for POST)
  std::string line;       // the line being assembled
  std::string out;        // complete lines not written yet
  bool in_header = true;
  long body_lines = 0;
  long bytes = 0;
};

// Feeds `n` bytes to the writer: -1 write failure, 0 more expected, 1 the
// terminating line was seen (`used` gets the bytes taken, the rest belongs
// to the next command). Lines are written to `f` with CR LF; CR and NUL
// bytes are dropped.
int PostMess(PostState& st, std::FILE* f, const char* data, size_t n, size_t& used);

// Results of PostNewArticle.
enum : int {
  kPostOk = 0,
  kPostNoGroup = 1,       // unknown group, a file could not be opened or removed
  kPostDuplicate = 2,     // the message-id is stored already
  kPostBadId = 3,         // the Message-ID line is not a message-id
  kPostIndexError = 4,    // the message-id index could not be searched
  kPostIdMismatch = 5,    // the article's Message-ID is not the one offered
  kPostFailed = -1,       // not approved, write, mailbox move or store failure
  kPostMailboxError = -2  // mailbox directory or number
};

// Completes and stores the posting file `file` for group `group` (its first
// name counts) with `body_lines` body lines. `slot` 0 when no connection is
// involved. `offered`, the id an IHAVE named, becomes the Message-ID of an
// article without one; an article with another one is refused. The
// article's message-id is left in add_msgid.
int PostNewArticle(int slot, const char* file, std::string group, long body_lines, bool via_ihave,
                   std::string_view offered = {});
extern std::string add_msgid;

// The moderator's release of a stored article to the feeds: 0, 1 not
// readable, 2 the feed failed.
int AcceptArticle(const char* msgid);

// Removes the posting files left in the temporary folder by posts that were
// in flight when the process died (none was acknowledged). Called at start-up
// before the listeners open; the number of files removed.
int PostFilesCleanup();
