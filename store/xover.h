// Group overview and header files (formats in store/xover.cpp and
// store/xover_read.cpp): filing overview lines into a group's header file
// "x-head.dat" with its offset index "x-idx.dat", reading them back by
// number range or number, and the overview line built from an article.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Server bit of a server without a bit of its own.
constexpr uint32_t kUnknownServerBit = 0x40000000;
// The availability bit of the upstream server `name`: host n with a "multi"
// file owns 2^(n-1) (hosts above 32 own none); others get kUnknownServerBit.
// Without a registered lookup (no host table) every server is unknown.
uint32_t ServerBitByName(std::string_view name);
using ServerBitLookup = uint32_t (*)(std::string_view name);
void SetServerBitLookup(ServerBitLookup fn);

// Longest overview line read at once; longer lines are taken in pieces.
constexpr size_t kXoverPiece = 7899;
// Header file line prefix and its length (prefix + TAB).
constexpr char kHeadPrefix[] = "+000000000";
constexpr size_t kHeadPrefixLen = 11;

// Working copies of one add operation: a group's header numbers.
struct GroupHeaderCopy {
  int gp_lastnr = 0;  // the group number
  long gp_xov_first = 0, gp_xov_last = 0, gp_xov_ctr = 0;
};
// Loads the copies of `group` from the table: 0, or -1 for an unknown group.
int ReadGroupHeader(std::string_view group, GroupHeaderCopy& gp);
// Stores them back (lowering the group's new and unread counts to its
// header count) and writes the group's data: that write's result.
int WriteGroupHeader(const GroupHeaderCopy& gp);

// flags 0: `file` is a batch file; 2: `line` is one overview line for
// `group` from `server` (`file` only names it in messages); 2|4: the same
// for a header moved from another group.
int XmanAddNew(const char* file, int flags, std::string_view line = {}, std::string_view server = {},
               std::string_view group = {});
// Cuts the header and index files of group `nr` back to the lines its
// counters cover: what a process killed in the middle of a batch appended
// after its last committed chunk. The batch is still there and goes in again.
void TrimToCommitted(int nr, const std::string& head_path, const std::string& idx_path);
// A process killed after a filing wrote the group's counters and before it
// committed its tree changes left counted header lines whose message-ids
// the index does not know: they are entered now (and in the cross-post tree
// `xtree_slot`, -1 for none), so neither the headers nor their articles come
// in a second time. Checking costs one line read when all is well. The
// number entered, or -1.
long RollForwardHeaders(int nr, const std::string& head_path, const std::string& idx_path, int xtree_slot);
// Appends buffered index entries, then header lines, to a group's open
// files, emptying the buffers (entries first: a kill in between leaves
// entries past the counted ones, which the next filing cuts off, never
// header bytes without entries). 0, -1 index file, -2 header file (logged).
int WriteHeaderBuffers(FILE* idx, std::string& idx_buf, const std::string& idx_path, FILE* head, std::string& head_buf,
                       const std::string& head_path);
int XmanAddAll(std::string_view group);

// What ReadMsgXover builds from an article file.
struct MsgXover {
  std::string line;      // the overview line, CR LF ended
  std::string msgid;     // "<-No Message-ID->" when it has none
  std::string groups;    // its Newsgroups
  long length = 0;       // the file's size
  int non_approved = 0;  // -1: posted to a moderated group without Approved
  // The first bytes of the file (all of it when `length` equals their size),
  // so a store that follows need not read a small article again.
  std::string text;
};
// 0 built; 1 no such file, 2 unreadable, 3 empty. `out` is reused, so a
// caller reading many files keeps its buffers.
int ReadMsgXover(const char* file, MsgXover& out);

// Appends header lines first..last of `group` (clamped to the group's header
// numbers) to `out` in their overview form; with `fields` above 0 each line
// keeps only its number and that many fields (and ends in CR LF). 0, or -1
// for an unknown group or an unreadable header file.
int XoverLocal(std::string_view group, long first, long last, std::string& out, int fields = 0);

// The message-id and line count of header `number` of `group`: 0; 1 the
// number is outside the group's header numbers; -1 error (logged).
int XmanGetMsgId(std::string_view group, long number, std::string& res_msgid, long& res_lines);
int OrderByArticle(std::string_view group, long number);
// Marks an article for download through the download queue, which installs
// itself in order_download_handler; without one the order fails (-1).
using OrderHandler = int (*)(const char* group, const char* msgid, long lines);
extern OrderHandler order_download_handler;
int OrderDownload(std::string_view group, std::string_view msgid, long lines);
