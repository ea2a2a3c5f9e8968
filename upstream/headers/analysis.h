// Overview analysis and download selection: the overview files and message-id
// scan files that header runs leave behind become store entries, job lines
// and article ranges; the synchronous pass applies the same per-line rules.
#pragma once
#include "store/overview_line.h"
#include <string>
#include <string_view>
#include <vector>

// The tick's entry points: one overview file per call (1 when nothing was
// left), and the message-id scan files.
void XoverAnalysis();
void XhdrAnalysis();
int AnalyseXover();
void AnalyseHDR();

// Rules of group n (its own filter file when its options say so) and the
// global rules; FilterFree drops them.
int FilterRead(int n);
void FilterFree();
// The download decision for the parsed line `x` in group n with its download
// mode: 1 download, 0 do not, -1 drop the header entirely ('x' rule).
// `filters` false skips the rules (passes that make no decision by rules).
int DownloadDecision(const XoverFields& x, int n, bool filters);
// 1 the sender is on the good list, 0 not (or no list), 2 no group.
int CheckGood(const std::string& from, const std::string& group);

// One filter rule: field letter, action ('+', '-', 'x') and the text.
struct FilterRule {
  char field = 0;
  char action = 0;
  std::string text;
  long number = 0;  // 'l'/'L': the line count
};
// Reads one filter file and appends its rules: 0 read, 1 missing. Refused
// lines are logged and skipped.
int FilterReadOne(const std::string& path, std::vector<FilterRule>& rules);
// The rules FilterRead loaded (group rules first, then the global ones).
const std::vector<FilterRule>& FilterRules();
// The first rule that matches the parsed line: its action, or 0.
char FilterMatch(const XoverFields& x);

// Group n's download options ("!options.ini" when grp_downopt is set) in
// place of the global onlygood, replyflag, max_lines, autoshowflag and
// check_filenames; GroupOptionsRestore puts the global values back.
void GroupOptionsApply(int n);
void GroupOptionsRestore();
// The options the filters of group n use: its own rules, the global ones.
bool UseOwnFilters(int n);
bool UseGlobalFilters(int n);

// The file-name check of the download decision: while a file-name tree is
// open in `slot` (0: off), a subject naming a file in it orders no body.
extern int analysis_filetree_slot;
// The file name a subject names (lower case), or "" when none.
std::string SubjectFileName(std::string_view subject);

// Appends "+000000000\t<line>\r\n" to "watch.txt" in the data folder.
int AddWatch(std::string_view line);

// The job line of the parsed overview line for `host` and `group`, as the
// download queue reads it (CR LF ended).
std::string JobLine(const XoverFields& x, std::string_view host, std::string_view group, long when);

// Queues the ".xov" files waiting in group n's folder for the analysis, as
// a finished header run does: their number (0 none, -1 unknown group).
int QueueGroupOverview(int n);
// Counts the waiting scan files into timer_xhdr; their number.
int QueueScanFiles();
