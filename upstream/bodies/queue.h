// The body download queue: one in-memory list of orders (group, message-id,
// expected size, the hosts that tried it), filled from job files and by
// newsreaders, worked through by every upstream connection doing a body run;
// an order no host delivers goes to the retry list "DownMiss.txt".
#pragma once
#include <bitset>
#include <functional>
#include <list>
#include <string>
#include <string_view>

#include "upstream/sessions/hosts.h"

struct getman2 {
  long gs_len = 0;
  std::string gs_group;
  std::string gs_msgid;
  // Hosts that tried the order (or must not be used for it), by number.
  std::bitset<kHostLimit + 2> gs_host;
  int gs_server = 0;     // slot fetching it, 0 = free
  std::string gs_xover;  // the job line it came from, or empty
};

extern std::list<getman2> gsroot;
extern long gsanz;

// Download statistics.
extern long ds_msg, ds_msg_done, ds_msg_fail;
extern double ds_bytes, ds_bytes_done;
extern long ds_mark_anz, ds_miss_anz;
extern double ds_mark_bytes, ds_miss_bytes;

// Job file names.
std::string DownFilePath();                             // marked articles, data folder
std::string DownMissPath();                             // retry list, data folder
std::string HostJobPath(const std::string& host_name);  // the analysis' orders for one host

// One order of a job file as read: a job line, or a list entry ("[group]",
// "{size lines}", "(date)", message-id). kDead is a job line that is deleted,
// kIllegal any other line (one that does not parse or has a bad message-id).
struct JobEntry {
  enum Kind { kJob, kList, kDead, kIllegal } kind = kIllegal;
  std::string group, msgid;
  long size = 0;     // job line: bytes; list entry: the size line's value, reduced
  std::string line;  // the job line or the line not understood
  std::string text;  // the entry as lines to write back, CR LF each
};
// Walks a job file's text entry by entry; `each` returns false to stop
// (and so does the walk).
bool ForEachJobEntry(const std::string& text, const std::function<bool(const JobEntry&)>& each);
// Replaces `file` by `copy` keeping the previous version as ".old": the
// file exists at every moment, old or new, so a kill loses no job line.
void RotateJobFile(const std::string& file, const std::string& copy);

// Loads a job file into the queue: the number of orders accepted, 0, or -1.
// mode 2 writes no reduced copy; other modes replace the file by its copy
// without the orders already satisfied (the previous version kept as ".old").
int ReadDownloadFile(const std::string& file, int mode);
// Drops every order (nothing goes to the retry list).
void QueueReset();
// 1 when an order for the message-id is queued.
bool InQueue(const std::string& msgid);
// A new order; `front` puts it at the head. False when it is already queued.
bool QueueOrder(const std::string& group, const std::string& msgid, long len, const std::string& line, bool front);

// The order DownloadNext chose for a slot: `result` 0 (the other fields
// filled), 1 none, -1 index error.
struct DownloadPick {
  int result = 1;
  std::string group, msgid;
  long lines = 0;
};
// The slot's next order (of `group` only, when given). A slot may hold
// several orders; success and failure are reported for the oldest.
DownloadPick DownloadNext(int slot, const std::string* group = nullptr);
DownloadPick DownloadFirst(int slot);
// The slot's oldest order was stored: `received` bytes of article as stored
// (-1: not known, the order's expected size counts).
void DownloadSuccess(int slot, long received);
// The slot's oldest order is asked for once more, after the others.
void DownloadRequeueLast(int slot);
// The slot's oldest order goes back to the queue as it was before the slot
// took it: any host, this one too, may fetch it again.
void DownloadRelease(int slot);
// Fail-over of the slot's oldest order, `msgid` the article the slot was at
// (empty: none was started): 0 it stays queued for another host or went to
// the retry list, 1 it was not in the queue.
int DownloadFail(int slot, const std::string& msgid);
// The order the slot fetches is done without storing (ordered at a peer).
void DownloadDone(int slot);
// End of a run: restart waiting priority hosts, or move what is left to the
// retry list when nothing runs any more.
void DownloadCleanup();
// Starts an order run on the first usable host from `first` on (only that
// host with `single`): 0 started, 1 none found.
int DownloadStart(int first, int single);
// mode 0 resets the statistics; 1 starts an order run on the best host.
int DownloadManager(int mode);

// Newsreaders' and the reader's orders.
int AddToDownloadFile(const std::string& group, const std::string& msgid);
// Marks a header line of the reader's list for download in "DownFile.txt"
// (`now`: also at the head of the queue). 0; 1 already queued or the file
// cannot be extended; 2 the line has too few fields.
int AddToDownload(int mode, const std::string& group, const std::string& msgid, std::string_view header, int now);
int MarkForDownload(const std::string& group, const std::string& msgid, long lines, int now);
int UndoDownload(const std::string& msgid);
// A newsreader (slot `reader`) has waited its time for `msgid`: true when
// the article is on its way to it already (the wait goes on). Otherwise the
// hosts whose connections have not begun to deliver the order are passed
// over for it, and the next host that may have it is started.
bool OrderWaitExpired(int reader, const std::string& msgid);
// Moves a queued order that no connection fetches yet to the head.
bool QueueToFront(const std::string& msgid);
// The group store's order: the article goes to the head of the queue and an
// order run starts (registered as the store's order handler).
int QueueOrderNow(const char* group, const char* msgid, long lines);

// The friend and troll lists live with the listener's access rules.
using ContactCheck = bool (*)(const char* name);
void SetContactChecks(ContactCheck friends, ContactCheck trolls);

// Queues work on all hosts: 0 something queued, 1 nothing.
int DownloadMulti(int own, int usenet, int headers, int bodies);
// The host's own menu: 90 new messages, 91 new headers, 92 marked bodies,
// 93 missing bodies, 94 all headers, 95 group list, 96 new groups. The host
// is switched back on and the job queued: 0, or 1 (logged).
int DownloadManually(int n, int function);
// Once a second: starts at most one waiting host job.
void QueueNext();

// A usable body source: a Usenet server in service with an address, or a
// peer of the own kind (one predicate for every choice of host).
bool BodySource(int n);
// The host's address text holds a dotted address (quietly: "ConnFail" and
// the like are normal there).
bool HostHasAddress(const std::string& ips);

// Host n has a download or order connection that is not idle (connecting,
// logging in, fetching headers, the group list or bodies).
bool HostBusy(int n);
// "Download: active (...)" while a host works or waits for its turn, else
// "Download: inactive".
std::string DownloadActivity();

void DownStatReset();
// The statistics as status lines (CR LF between them).
std::string DownloadStatus();
// Counts the orders of a job file for the status display (count, and the
// expected bytes in *bytes); with `check` the first job lines are looked up
// and articles already on disk are not counted.
long CountMarkMiss(const std::string& file, const char* title, bool check, double* bytes);
// At start-up: the marked and missing counters from their files.
void ReadMarkMiss();

// The body run on an upstream connection (events of the session engine).
void BodyRunStart(int slot);
void BodyEvent(int slot, int event);
// Makes body runs the owner of the article states of every session, and the
// queue the one told when a session fails.
void RegisterBodyRuns();
