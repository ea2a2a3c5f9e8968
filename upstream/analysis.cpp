// Placeholder until the overview analysis is built.
#include "upstream/analysis.h"

long sx_number = 0;
std::string sx_subject, sx_from, sx_date, sx_msgid, sx_references;
long sx_size = 0, sx_lines = 0;
std::string sx_ext1, sx_ext2;
long sx_creation = 0;
int sx_deleted = 0;
std::string xldsubject;

int ScanXover(const std::string&, int) { return 1; }
void MakeXldSubject() {}
void XoverAnalysis() {}
void XhdrAnalysis() {}
int AnalyseXover() { return 1; }
void AnalyseHDR() {}
int FilterRead(int) { return 0; }
void FilterFree() {}
int DownloadDecision(int, bool) { return 0; }
int CheckGood(const std::string&, const std::string&) { return 0; }
