// Article delivery: the group lists, group selection, overview data and
// articles for newsreaders, with the full-speed and paced senders and the
// ordering of articles the store knows only by their header.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "server/nntp.h"

// Command handlers (table in server/nntp_commands.cpp).
void NntpList(int slot, const NntpLine& line);
void NntpNewgroups(int slot, const NntpLine& line);
void NntpGroup(int slot, const NntpLine& line);
void NntpListgroup(int slot, const NntpLine& line);
void NntpXover(int slot, const NntpLine& line);
void NntpArticle(int slot, const NntpLine& line);  // ARTICLE, HEAD, BODY
void NntpStat(int slot, const NntpLine& line);
void NntpNext(int slot, const NntpLine& line);  // NEXT, LAST

// The caller's numbering of group `g` (header numbers for IsLocalHeader
// callers, article numbers for the others): its low and high mark (an empty
// group has low = high + 1), and its first article, 0 when it is empty.
void GroupMarks(int slot, int g, long& low, long& high);
long FirstArticle(int slot, int g);

// An article number as a command gives it: 1 to 16 digits.
bool ParseArticleNumber(std::string_view text, long& number);
// The message-id argument of a reading command (RFC 3977 3.6): "<", 1 to
// 248 printable characters without ">", then ">".
bool MsgIdArgument(std::string_view text);
// A range "n", "n-" (open: `last` the largest number) or "n-m".
bool ParseRange(std::string_view text, long& first, long& last);

// True when the caller may see group `g` (visibility, friends-only, names
// without a dot for outside callers, a restricted caller's group list).
bool GroupAllowed(int slot, int g);

// Overview transfer (state 30): continues at a write notification or when
// the pacing timer expires. 0 paused again, 1 finished, 2 aborted.
int NonBlockXover(int slot);
// A paced slot's timer expired or its socket can take more: continue the
// article or overview transfer.
void ServerPacedWrite(int slot);
// A newsreader waiting for an ordered article (state 40) has waited
// to_order_wait seconds: unless the article is arriving, it is answered 430
// and the order moves on to the next host.
void ServerOrderWaitTimeout(int slot);
// Registers what the tick does when the pacing countdown of a server state
// runs out (article and overview sending, posting, the wait for an order).
void RegisterServerSlotTimers();
// Article transfer (states 11 and 12).
void ArticleTransferStep(int slot);

// Starts sending the article in `f` (positioned at its first byte, `length`
// bytes; the transfer owns and closes `f`) with the 220/221/222 status line.
// type 0 ARTICLE, 1 HEAD, 2 BODY. `group` counts the delivery.
void SendArticleStream(int slot, FILE* f, long length, int type, long number, std::string_view msgid,
                       std::string_view group);

// Byte ranges of a stored article: where the header lines end (the blank
// line that closes them starts there) and where the body starts. Without a
// blank line the whole text is header.
struct ArticleParts {
  size_t header_end = 0;
  size_t body_start = 0;
  bool found = false;
};
ArticleParts SplitArticle(std::string_view text);
// Appends the terminating line to a reply whose data ended with `tail`
// (the last bytes sent or about to be sent): a stored final "." line is
// dropped and a missing line end added. `data` holds the bytes not yet sent.
void FinishData(std::string& data);

// The delivery log "deliver.txt" and the group's delivery counters.
void PrintArticleSubject(int slot, std::string_view article, std::string_view group, long number, long bytes);
