// The group table: every local newsgroup as one GroupEntry record in grp[],
// indexed by group number 1..group_anz (0 unused). Group numbers are list
// positions and change on delete; the group code never changes and is what
// other files record. File formats: store/groups.cpp (list, code register,
// "!data.txt", "!options.ini"), store/groups_load.cpp (start-up, legacy list),
// store/groups_list.cpp (global group list "grp-sum.dat").
#pragma once
#include <string>
#include <string_view>
#include <vector>

constexpr int kMaxGroups = 10000;
constexpr int kGroupArray = kMaxGroups + 1;
// Longest group name accepted: it becomes a directory name.
constexpr size_t kGroupNameMax = 200;

extern int group_anz;

// One group (GroupEntry): its name, code, counters and options.
struct GroupEntry {
  std::string grp_name;
  long grp_code = 0;
  long grp_min = 0, grp_max = 0, grp_anz = 0;
  long grp_headmin = 0, grp_headmax = 0, grp_headanz = 0;
  long grp_new = 0, grp_unread = 0;
  double grp_bytes = 0, grp_outbytes = 0;
  long grp_outanz = 0;
  int grp_dirty = 0;   // changed since the data was written
  int grp_repair = 0;  // problems the verify found (needs a repair)
  int grp_autoload = 0, grp_usenet = 0, grp_downmode = 0;
  int grp_downopt = 0, grp_visible = 0, grp_friends = 0;
  int grp_base = 0, grp_exmode = 0, grp_moderated = 0;
  int grp_expost = 0, grp_exfeed = 0, grp_modmail = 0;
  int grp_owngood = 0, grp_ownfile = 0;
  std::string grp_ownfilename;
  int grp_autodecode = 0, grp_autoadd = 0;
  long grp_crdate = 0, grp_crtime = 0;
  // Working fields of expire and the overview analysis.
  long grp_newmin = 0, grp_newmax = 0, grp_newanz = 0;
  long grp_newxover = 0;
};
// The table, indexed by group number 1..group_anz (0 unused).
extern GroupEntry grp[kGroupArray];

// The options of one group: [default], [expire] and [post] of its
// "!options.ini" (0 and empty when it has none).
struct GroupOptions {
  long g_xmax = 0, g_xpercent = 0, g_onlygood = 0, g_replyflag = 0, g_max_lines = 0, g_autoshowflag = 0,
       g_check_filenames = 0, g_fglobal = 0, g_flocal = 0;
  long g_exdays = 0, g_exhours = 0, g_exmax = 0, g_hdays = 0, g_hmax = 0, g_volume = 0;
  std::string g_mymail;
};

int maxgroups();

// True when `name` may become a directory below the server folder: no "/",
// "\", control characters or 0x7F, no empty dot component (so no leading
// "."), at most kGroupNameMax characters.
bool GroupNameSafe(std::string_view name);
// Full paths of a group's directory and of a file in it.
std::string GroupDir(std::string_view name);
std::string GroupFile(std::string_view name, std::string_view file);

// Number of the group (exact comparison), 0 when unknown.
int GetGroupNumber(std::string_view name);
// Code of the group from the register "grp-tree.dat", added when missing.
// -2 null, -3 empty, -4 control characters, -5 a name that cannot be a
// directory, -1 the register cannot be written.
long GetGroupCode(const char* name);

int GroupDataRead(int n);
int GroupDataWrite(int n);
void GroupDataWriteAll(int mode);  // mode 1: only groups marked dirty
void GroupDataWriteAll();          // start-up/shutdown entry: every group
// Reads group n's options into `o`, and its grp_ownfilename into the table.
void GroupOptionsRead(int n, GroupOptions& o);
// Writes group n's settings from the table and the options `o`.
void GroupOptionsWrite(int n, const GroupOptions& o);
void SetGroupCreation(int n);
int WriteGroupListNew();

// Sets entry `n` to the values of a new, empty group named `name`.
void GroupEntryInit(int n, std::string_view name);
// 0 added; 1 exists; -1 table full; -2 name refused; -4 list or data not written.
int AddNewGroup(const char* name, int visible, int autoload, int usenet);
// The template whose settings a group created on request gets.
constexpr const char* kAutoCreateTemplate = "local.autocreate";
// Names a caller may have created (RFC 5536): at least two components
// separated by '.', each of small letters, digits, '+', '-' and '_', none
// empty, none starting with '+' or '-', none all digits. Capitals are
// refused: the table keeps names in small letters, so the group made would
// not be the one asked for.
bool CreatableGroupName(std::string_view name);
// Creates `name` with the settings of the template group: its number, or 0
// (logged) when the table is full, there is no template or a write failed.
int GroupAutoCreate(const std::string& name);
// Removes the group from the table (later groups move down): 0; 1 unknown;
// 2 refused while the server is busy.
int DeleteGroup(const char* name);
// The whole delete: moves the directory to "deleted.grp", removes the entry
// and rewrites the list. 0, 1 unknown, 2 busy, 3 the directory was not moved.
int GroupDelete(const char* name);
void SwapGroups(int a, int b);
void GroupDataCopy(int from, int to);
int FindLostGroups();
int ResetHighCounters(const char* name);

// The group table and every table indexed by group number follow these
// three moves.
void GroupTablesMove(int to, int from);
void GroupTablesSwap(int a, int b);
void GroupTablesClear(int n);

// Loading at start-up.
int ReadGroupList();
int ReadGroupListOld(std::vector<std::string>* names = nullptr);
int GroupListLoad();

// Global group list "grp-sum.dat" and new groups "grp-new.txt".
int UpdateGroupList(const char* file, int flags);
int UpdateGroupTest(const char* server, int flags, bool renew);
int ValidateGroup(const char* name);
int GlistRead();
extern long glist_anz;
const char* GlistLine(long n);  // 1..glist_anz
