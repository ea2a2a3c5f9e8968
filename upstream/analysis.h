// Overview analysis and download selection: the overview files and message-id
// scan files that header runs leave behind become store entries, job lines
// and article ranges; the synchronous pass applies the same per-line rules.
#pragma once
#include <string>

// Fields of the overview line ScanXover parsed last.
extern long sx_number;
extern std::string sx_subject, sx_from, sx_date, sx_msgid, sx_references;
extern long sx_size, sx_lines;
extern std::string sx_ext1, sx_ext2;
extern long sx_creation;
extern int sx_deleted;
// The subject reduced to its letters, in lower case (MakeXldSubject).
extern std::string xldsubject;

// 0 parsed, 1 error (logged). `copy` is kept for callers that pass a line
// they still need: the fields are always copies.
int ScanXover(const std::string& line, int copy);
void MakeXldSubject();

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
// The download decision for the parsed line in group n with its download
// mode: 1 download, 0 do not, -1 drop the header entirely ('x' rule).
// `filters` false skips the rules (passes that make no decision by rules).
int DownloadDecision(int n, bool filters);
// 1 the sender is on the good list, 0 not (or no list), 2 no group.
int CheckGood(const std::string& from, const std::string& group);
