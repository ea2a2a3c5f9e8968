// Disk B-trees: keyed files mapping a NUL-free key (message-id, file name)
// to a fixed-length info record whose first word is the entry's value.
// Twelve numbered slots (0..11) form the table of open trees; every call
// names the slot it works on, and each slot keeps its own search path and
// last found record, so calls on different slots may interleave freely
// (a long operation that lets other events run keeps its place).
// Slot 1 "msg-tree.dat" (16-byte article records), 5 "cantree.dat" (cancel
// times), 3 cross-posts, 4 decoded file names, 7..11 other users, 9 the
// rebuild target of expire. File layout: store/tree_format.h.
//
// Entries are never removed; a tree file only grows.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kTreeSlots = 12;
// Slots with a fixed user.
constexpr int kTreeMsg = 1;     // message-id index, open from start-up to shutdown
constexpr int kTreeXpost = 3;   // cross-posts of the group whose overview is being filed
constexpr int kTreeFiles = 4;   // decoded file names of a group
constexpr int kTreeCancel = 5;  // cancels of articles not yet stored, open like slot 1

extern int tree_tm;         // detailed trace
extern int tree1_flag;      // message-id index open
extern bool tree1_created;  // TreeStart made a new, empty message-id index
extern int tree5_flag;      // cancel tree open
extern unsigned char stricmp_array[256];

// An info record handed out by value, so nothing a later call or a message
// pump does can change what the caller holds.
struct TreeRecord {
  std::array<uint8_t, 256> b{};
  int len = 0;
  uint32_t Word(int pos) const {
    return uint32_t(b[pos]) | uint32_t(b[pos + 1]) << 8 | uint32_t(b[pos + 2]) << 16 | uint32_t(b[pos + 3]) << 24;
  }
  void SetWord(int pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[pos + i] = uint8_t(v >> (8 * i));
  }
};

// Key order (case-insensitive for ASCII letters and the code page 437
// umlauts); <0, 0, >0.
void stricmp_init();
int stricmp1(std::string_view a, std::string_view b);

void TreeInit();
// Creates (truncates) a tree file and opens it in `slot`.
// 0 open; -2 cannot create (or the file is open in a slot); -3 header not
// written; -4 root not written; -5 close failed; -1 the open failed.
long TreeNew(int slot, const std::string& name);
long TreeNew2(int slot, const std::string& name, int infolen);
// Opens an existing tree file in `slot`; 0 or -1. A file already open in
// another slot is shared.
long TreeOpen(int slot, const std::string& name);
// Opens the file when it exists and creates it only when it does not:
// 0 open, -1 the existing file could not be opened (it is left as it is),
// or a TreeNew2 failure code. `created` tells which happened.
long TreeOpenOrNew(int slot, const std::string& name, int infolen, bool* created = nullptr);
// 0 closed; 1 the close failed (slot closed anyway); 2 the slot was not open.
long TreeClose(int slot);
bool TreeIsOpen(int slot);
int TreeInfoLen(int slot);  // 0 when not open
int TreeMaxKey(int slot);   // longest key the slot accepts

// >0 found: the entry's value (a stored 0 reads as 0x7FFFFFFF; values are
// 32-bit unsigned, so a found result is never negative); the record is kept
// as the slot's last found record (TreeInfo) and copied to `rec`. 0 not
// found. -1 defective tree or failed read.
long TreeFind(int slot, std::string_view key);
long TreeFind(int slot, std::string_view key, TreeRecord& rec);
// The record the last find of `slot` found (after an add that split
// blocks: another entry's record).
TreeRecord TreeInfo(int slot);
// Adds the key with `value` (0 is stored as 0x7FFFFFFF) as the first word of
// the slot's last found record (or of `rec`). 0 added; 1 already present;
// 2 the search failed; 3 not stored: a write failed, the key is too long or
// the file has reached the format's size limit; -1 invalid used length.
long TreeAdd(int slot, std::string_view key, long value);
long TreeAdd(int slot, std::string_view key, long value, const TreeRecord& rec);
// Overwrites the word at byte `pos` of the record (TreeUpdate: pos 0) with
// `value` as given: 0, or 4 when the write failed; 3 the search failed.
// An absent key is added with a zeroed record and `value` as its first word,
// and the add's result is returned.
long TreeUpdate(int slot, std::string_view key, long value);
long TreeUpdatePos(int slot, std::string_view key, long value, int pos);
// Overwrites `count` words from byte `pos` of a present entry with one write
// of its block (so a crash leaves all of them old or all new). 0; 3 the key
// is absent or the search failed; 4 the write failed.
long TreeUpdateWords(int slot, std::string_view key, const uint32_t* words, int pos, int count);

// Holds the slot's block writes in memory until TreeCommit, so a run of
// adds (an overview batch) writes each block it touched once. The file
// keeps its last committed state until then; a process killed during the
// commit leaves an undo file that the next open plays back. Searches see
// the held changes. TreeClose commits.
void TreeHold(int slot);
// Writes the held changes and ends the holding: 0, or 4 when a write
// failed (the tree is back at its last committed state, the held changes
// are gone).
long TreeCommit(int slot);
// Forgets the slot's held changes and ends the holding: the tree stays at
// its last committed state.
void TreeDrop(int slot);
// Blocks held in memory by the slot.
size_t TreeHeldBlocks(int slot);

// Opens (creating if missing) the message-id index in slot 1 and the cancel
// tree in slot 5; flag 0 calls TreeInit first. 0 both open; -1/-2 the index
// could not be opened/created; -11/-12 the same for the cancel tree.
long TreeStart(int flag);
// Closes them: 0, -1 (index close failed) or -11 (cancel tree).
long TreeStop();

// File-name trees of groups (slot 4) and their ".seq" lists.
// `ownfile` 0: the shared "!files.dat" in the data folder; 1: "!files.dat"
// in `group_dir`; 2: `ownfilename`, in the data folder unless it holds a
// path separator. Other values are logged and use the shared tree.
std::string FileTreePath(long ownfile, std::string_view group_dir, std::string_view ownfilename, std::string_view group,
                         int group_nr);
// The ".seq" list beside a file-name tree.
std::string FileSeqPath(const std::string& tree_path);
// Opens the tree in slot 4 (kTreeFiles), creating it only when it does not exist:
// 0, or 2 when it could be neither opened nor created.
long OpenFileTreeAt(const std::string& tree_path);
// Closes slot 4: 0, or 1 when the close failed.
long CloseFileTree();
// Records a decoded file name (lower-cased) for `group` in the tree at
// `tree_path`, and appends it to the ".seq" list when new. 0 added; 1 already
// present; 2 the add's search failed; 3 the add found it; 4 other add result;
// 5 the tree could not be opened; 6 it could not be closed.
long AddFileNameAt(const std::string& tree_path, std::string_view group, std::string_view filename);
