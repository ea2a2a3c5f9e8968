// Internal to the header methods (header_*.cpp): the per-slot job and the
// helpers the methods share.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/hosts.h"

namespace hdr {

constexpr int kCmdTimeout = 300;
// The timer that polls the waiting states 810..812 once a second.
constexpr uintptr_t kTimerHeaderWait = 3190;

// The lines of a reply to "xover A-B" or "xhdr Message-ID A-B": only those
// numbered inside A-B are taken, and a reply far longer than its range
// (a provider answering a million lines to "xover 1-3") is flooded.
struct ReplyRange {
  // Lines a reply may send beyond its range (repeats, stray numbers) before it counts as flooded.
  static constexpr int64_t kMargin = 1000;
  int64_t lo = 0, hi = -1;
  int64_t lines = 0, outside = 0;
  void Begin(int64_t a, int64_t b) { *this = ReplyRange{a, b}; }
  // Counts the line; true when its leading article number lies inside the range.
  bool Take(std::string_view line);
  bool Flooded() const { return lines > hi - lo + 1 + kMargin; }
  // One log line for the slot's reply: the flood that ends the run, or the dropped lines.
  void Report(int s) const;
};

struct Job {
  int peer = 0;                     // the peer method
  std::vector<std::string> groups;  // per-group method, or the peer's list lines
  size_t next = 0;
  std::string tmp;                  // file being written (".tmp")
  std::vector<std::string> ranges;  // range fetch: the lines still to send
  std::string range_file;           // the range file being worked
  int analyse = 0;                  // the overview file goes to the analysis when done
  ReplyRange reply;                 // the range the running XOVER or XHDR asked for
  bool mid_line = false;            // the last data piece ended inside a long line
  bool skip_line = false;           // the line being received lies outside the range
};
extern Job job[kSlotArray];
// A group asked for by the operator for the next run on a host.
extern std::string want_group[kHostLimit + 1];
// A pass mode asked for one request run on a host: it holds only for the
// connection opened for that run.
struct PassWish {
  int mode = 0;
  int sock = -1;
};
extern PassWish want_pass[kHostLimit + 1];

bool ValidHost(int n);
AHOST2* HostOf(int s);
const char* Name(int s);
// "211 count first last group": false when the numbers are missing.
bool ParseGroupReply(const std::string& line, int64_t* count, int64_t* first, int64_t* last);
// Sends a command and enters `state` with the command time-out.
void Send(int s, const std::string& cmd, int state, const char* label);
void CloseFile(int s);
// Closes the slot's finished file: false when it could not be written whole
// (a full disk). Then one line names its folder, the file is removed and the
// run stops; the high-water marks stay where they were.
bool CloseWritten(int s);
// The one line for a header file that could not be written whole.
void LogWriteFailed(const std::string& file, int err);
// Drops an unfinished file: nothing half-written is left for the analysis.
void DropTmp(int s);
// Ends the run on a reply failure (event 8).
void Stop(int s);
// Creates the ".tmp" file with its "Server: " and "Newsgroup: " lines.
bool OpenOut(int s, const std::string& tmp, const char* who);
// The data of a multi-line reply begins: state 800 with the kind in as_fullmode.
void DataStart(int s, int kind, const char* label);
std::string TmpPath(const std::string& final_path);
std::string FinalPath(const std::string& tmp);
// Counts a finished overview file of `group` for the analysis.
void Queue(int s, const std::string& group);
bool RangeFilesWaiting(int s);
// Overview files of the host still lying in the groups queued for the analysis.
bool OverviewWaiting(int s);
void GoIdle(int s, int countdown);
// Waits in 810..812; a poll once a second moves the slot on.
void Wait(int s, int state, const char* label, int hdmode);
void WaitPoll(uintptr_t);
// "xover " / "xhdr Message-ID " with the range kept in as_min_hd..as_max_hd.
std::string XoverCmd(int s, const char* verb);
void StoreMarks(int s);
void BeginGroup(int s);

// Replies of the peer method (header_peer.cpp) and of the range fetch
// (header_range_fetch.cpp).
void ListReply(int s, const std::string& line);
void PeerGroupReply(int s, const std::string& line);
void RangeGroupReply(int s, const std::string& line);
void RangeXoverReply(int s, const std::string& line);

}  // namespace hdr
