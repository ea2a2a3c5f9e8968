// Header retrieval: fetching overview data from an upstream host group by
// group. Four methods: the synchronous overview pass (AutoMain), the peer's
// group list with an overview per listed group, an overview per group, and
// the message-id scan whose unknown articles are later fetched by range.
// The asynchronous methods run on the session engine's events in states
// 800..812 and leave ".xov" files for the overview analysis.
#pragma once
#include "upstream/bodies/body_sync.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conn/slots.h"
#include "platform/ini.h"

// Job bits of as_downmode beyond the engine's own (session.h).
enum : int {
  kJobFetchAll = 8,
  kJobCurrentGroup = 16,
  kJobGroupList = 32,
  kJobNewGroups = 256,
  kJobQuick = 1024,
  kJobRanges = 2048,
  kJobKeepOn = 16384,
};

// Header modes of a host (hdmode).
enum : int { kHdNone = 0, kHdScan = 1, kHdRanges = 2, kHdWaiting = 3, kHdPeerList = 4 };

// ---- files (header_files.cpp) ----
// True when `name` (host or group) may name a file: no path separator of
// either kind, no control character, no empty or dot-only component.
bool HeaderNameSafe(std::string_view name);
std::string HighFilePath(std::string_view hostname);
// "High"/"Low" of a group in the host's high-water file; 0 when unset.
int64_t HighRead(std::string_view hostname, std::string_view section, std::string_view group);
bool HighWrite(std::string_view hostname, std::string_view section, std::string_view group, int64_t value);
// The high-water file of one host held for a run of many groups: read once,
// written once (at Save or when it goes), in the same format.
class HighMarks {
 public:
  explicit HighMarks(std::string_view hostname);
  ~HighMarks() { Save(); }
  HighMarks(const HighMarks&) = delete;
  HighMarks& operator=(const HighMarks&) = delete;
  int64_t Read(std::string_view section, std::string_view group) const;
  bool Write(std::string_view section, std::string_view group, int64_t value);
  bool Save();

 private:
  std::string host_;
  plat::IniFile file_;
};
// The next running number of "!Xovrctr.txt" (1..999999), -1 on failure.
long XoverNumber();
// The final ".xov" path of an overview file for group and host ("" when a
// name is unsafe or no number could be had); the temporary one adds ".tmp".
std::string XoverFilePath(std::string_view group, std::string_view hostname);
// Message-id scan file "<host>--<group>.xhdr" in the temporary folder
// (without ".tmp"/".dat").
std::string ScanFileBase(std::string_view hostname, std::string_view group);
std::string GroupListPath(std::string_view hostname);  // "GrpList-%s.txt", hosts folder
std::string PeerListPath(std::string_view hostname);   // "%s.grp.dat", temporary folder
// The host's availability bit: a host with a "multi" file owns 2^(n-1) (0);
// otherwise 0x40000000 and result 1.
int GetServerCode(std::string_view hostname, int n, uint32_t* code);
// The UTC "newgroups" stamp: date YYMMDD ((year-2000)*10000+..), time HHMMSS.
void NewgroupsStamp(long* date, long* time);

// ---- ranges (header_calc_range.cpp) ----
// The numbers to fetch from a server at low..high after stored low..high.
// 0 fetch *from..*to, 1 nothing to fetch. A stored high of 0 or below is
// the first contact with the group.
int CalcRange(int slot, int64_t store_low, int64_t store_high, int64_t low, int64_t high, int64_t* from, int64_t* to);

// ---- asynchronous methods (header_fetch.cpp, header_peer.cpp, header_range_fetch.cpp, header_job.cpp) ----
// Event 1 of a download slot with job bit 1: chooses the method and starts it.
void HeaderStart(int slot);
// A reply line in states 801..807 and 810..812.
void HeaderReply(int slot, const std::string& line);
// A data line (state 800), CR LF not included; the terminating "." is not given.
void HeaderDataLine(int slot, std::string_view line, bool line_end);
// The terminating "." of a transfer in state 800.
void HeaderDataEnd(int slot);
// Time-out (800..807, 810..812) and close (800..807): files closed, the
// unfinished overview file removed, the host's hdmode cleared.
void HeaderTimeout(int slot);
void HeaderClosed(int slot);

int StartXhdr(int slot);
void NextXhdr(int slot, int how);
void StartXoverList(int slot);
void StartXover(int slot);
void NextXover(int slot);
// The overview file is done: false when it could not be written whole (the
// run stopped).
bool NextXoverDone(int slot, int analyse);
void StartRangeFetch(int slot);
void NextRangeFetch(int slot);

// Status lines of every header transfer running: host, group, range, lines
// so far and lines per second.
std::string HeaderStatus();
// Starts a header run on host n (all its groups, or only `group`) with the
// job bits `jobs` (headers, and e.g. the group list or ranges): 0 started,
// 1 skipped, 2 the host's connection is busy with another job.
int HeaderRun(int n, const std::string& group, int jobs);
// The same over a request connection: opened here (blocking), then logged in
// by the engine like any other connection and given the synchronous pass.
// `pass` 3, 6 or 8 makes this one run a synchronous body pass of that mode.
int HeaderRequestRun(int n, const std::string& group, int jobs, int pass = 0);
// The slot's connection ends: a pass mode asked for it goes with it (a
// later connection may get the same socket number).
void HeaderPassForget(int s);
// Makes header runs the owner of the header states of every session.
void RegisterHeaderRuns();
// The group source of a slot's run ("*default", "*usenet", "*file" or a
// group) and the names it lists.
std::string HeaderGroupSource(int slot);
std::vector<std::string> HeaderGroups(const std::string& source, int slot);
// The group source of host n's runs without a wish of the operator: its own
// list when it has one ("owngroups"), else every group marked for
// automatic download (a peer) or as a Usenet group.
std::string HostGroupSource(int n, bool peer);

// ---- synchronous pass (header_sync.cpp) ----
// Runs the synchronous pass on the logged-in slot; the slot is in state 400
// meanwhile. 0 done, else a failure that ends the run.
int AutoMain(int slot);
// The pass mode of the slot's synchronous pass: 7 the group list; else the
// one its request run asked for, else "mode" of [default] when it is 3, 6
// or 8 (unless "xover_only"); else 2 (headers, then bodies through the
// queue) or 9 (headers only).
int PassMode(int slot);

// ---- synchronous body pass (body_sync.cpp) ----
