// The reader's header list: one group's header file (or a job file) loaded
// as entries 1..xlanz, with marks kept in the ten-character status prefix of
// each line, author and server filters, sorting, threading and hiding.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

constexpr long kMaxXlines = 150000;

// xl_flags bits.
enum : uint32_t {
  kXlOrdered = 0x1,
  kXlIgnored = 0x2,
  kXlFileKnown = 0x4,
  kXlDeleted = 0x8,
  kXlRead = 0x10,
  kXlGood = 0x20,
  kXlKill = 0x40,
  kXlServerKill = 0x80,
  kXlCancelled = 0x100,
  kXlKept = 0x200,
  kXlInBase = 0x400,
  kXlAnalysed = 0x800,
  kXlNoPart1 = 0x1000,
  kXlJoinFailed = 0x2000,
  kXlJoined = 0x8000,
  kXlInJob = 0x10000,
  kXlJoinBad = 0x20000,
  kXlLaterPart = 0x40000,
  kXlFirstPart = 0x80000,
  kXlCrossPost = 0x100000,
  kXlLocal = 0x200000,
};

// Sources of a list (xov_localflag).
enum : int {
  kSrcGroup = 0,
  kSrcLocal = 1,
  kSrcGroupAll = 2,
  kSrcOutbox = 10,
  kSrcInbox = 11,
  kSrcMissbox = 12,
  kSrcWatch = 13,
  kSrcDeliver = 14,
};

// The author and server filter lists of a list.
struct FilterLists {
  std::vector<std::string> good, kill, skill;
  std::unordered_set<std::string> good_set;
};

// The header list: its entries, indexed 1..xlanz (index 0 unused), with
// their text fields as offsets into the one block the source file was read
// into, and the state of the list.
struct HeaderList {
  std::string xl_block;
  std::vector<uint32_t> xl;          // start of the line after its prefix
  std::vector<int64_t> xl_pos;       // offset of the prefix in the file, -1 none
  std::vector<uint32_t> xl_mid;      // Message-ID field
  std::vector<uint32_t> xl_ref;      // References field, 0 when none
  std::vector<uint32_t> xl_subject;  // Subject field
  std::vector<int64_t> xl_date;      // sortable time (ConvertDate)
  std::vector<uint32_t> xl_flags;
  std::vector<int32_t> xl_nr, xl_data;
  std::vector<uint32_t> xl_server;
  std::vector<int32_t> xl_reflevel;
  std::vector<uint8_t> xl_hidden, xl_mpstatus, xl_file, xl_flen;
  std::vector<int64_t> xl_sort;  // sort key; after threading the parent's position
  std::vector<int32_t> xl_left, xl_back;
  std::vector<int32_t> xl_index;  // display position -> entry

  long xlanz = 0, xlunread = 0, xlact = 0, xl_blkanf = 0, xl_blkend = 0;
  std::string xov_grpname;
  int xov_grpnr = 0, xov_localflag = -1, xov_sortmode = 1, xover_reverse = 0, threading_off = 0, xover_visi = 0;
  std::string xov_loadwarn;  // what the last load reported to the user
  std::string xov_status;    // the status line
  long xov_hidden_msgs = 0, xov_hidden_cancels = 0, xov_duplicates = 0;
  long hash_maxlevel = 0;
  int cd_zone_minutes = 0;  // local offset east of UTC, taken at each load
  // True while the message-id hash holds every entry of the list exactly
  // once (a load that checked for duplicates built it); HashClear ends it.
  bool hash_complete = false;
  // The group's file-name tree is open (in kReaderFileSlot).
  bool xov_filetree = false;
  FilterLists xov_filters;
};
// There is one list in the process; loading another source replaces it.
extern HeaderList xlist;

// Fields of entry `e` (views into the block, up to the next TAB or line end).
std::string_view XlLine(long e);
std::string_view XlField(long e, int field);  // 0 number, 1 subject, 2 from, 3 date, 4 id, 5 refs, 6 bytes, 7 lines
std::string_view XlSubject(long e);
std::string_view XlFrom(long e);
std::string_view XlMsgId(long e);
std::string_view XlRefs(long e);  // empty when the field does not begin with "<"

// Status prefix <-> flags.
std::string PrefixOf(uint32_t flags);
uint32_t FlagsOfPrefix(std::string_view prefix);

// Path of the file source `source` of `group` is loaded from.
std::string XoverSourcePath(std::string_view group, int source);

int XoverShow(std::string_view group, int source);
void XoverReset();
int XoverReadGoodKill();
void FastSort(int mode);
int FastThreading();
long HashFindMsgid(std::string_view msgid, long entry);
void HashClear();
const char* GetMid(long entry);

// The date parser: the local time of an article's Date text, `zone_minutes`
// east of UTC; all zero (and not parsed) when the text holds no day, month
// name or year.
struct DateFields {
  bool parsed = false;
  int day = 0, mon = 0, year = 0, hour = 0, min = 0, sec = 0;
  int64_t Sortable() const;
};
DateFields ParseDate(const char* text, int zone_minutes);
// "%02d.%02d.%04d %02d:%02d:%02d", or the text unchanged when unparsable.
std::string ConvertDate(const char* text, int zone_minutes);

int InfoFlag(const char* msgid, uint32_t flags, int mode, long entry);
int XoverMarkRead(long position);
int MarkRead();
int XoverMarkUnread(long position);
int XoverMarkKeep(long position, bool on);
int XoverMarkIgnore(long position, bool on);
int XoverMarkDelete(long position);
void gUnread(long entry);
void gDelete(long entry);
int XoverDownload(long position);
int MarkValidate();
int DeleteFromDownload(const std::string& file, const std::string& msgid);
int RemoveMessage(long position, long entry);

// The article of the current entry, loaded for viewing.
struct ShownArticle {
  std::string data_buf;  // at most its first 65000 bytes
  long data_flen = 0;    // its length
  int data_mode = 0;     // 1 when there is none, 2 when loaded
};
// Loads it in mode 3; mode 0 (refresh an article window) does nothing, as
// there is none. 0 shown or nothing to show, 1 not available, 2 read error.
int DisplayMessage(int mode, ShownArticle& shown);

int CheckHidden(long entry);
int XoverHidden(long entry);
int XoverAnalysis(long entry);

// Multipart marker of a subject: part `section` of `total` between the
// brackets at `open` and `close`; section 0 when there is none.
struct MultipartMarker {
  int section = 0, total = 0, open = 0, close = 0;
};
MultipartMarker FindMultipartPos(std::string_view subject);
// For each display position, the positions of the parts of the multipart
// post its entry belongs to, indexed by part number 1..n (0 = no header of
// that part in the list); empty when its subject carries no part marker.
std::vector<std::vector<long>> ScanForParts(const std::vector<long>& positions);
