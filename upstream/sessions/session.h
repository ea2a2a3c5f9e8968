// The upstream session engine, downloads, peers and feeds: the entry points
// the dispatcher, the tick, start-up and the operator commands call.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "conn/slots.h"
#include "store/articles.h"
#include "upstream/sessions/line_assembler.h"

int AsProc(uint32_t msg, uintptr_t wparam, intptr_t lparam);  // 0: not ours
void AsTimeout(int slot);
void IdentDone(uintptr_t wparam, intptr_t lparam);
void CloseAllUpstream();
int LogoutAll();             // 0 when every peer was logged out
void RequestHost(int kind);  // log in at the community's root
void VerifyHostAsync(int host);
// A header-and-body run on one host: 0 started, 1 skipped, 2 not started
// because the host's connection is busy with another job.
int DownloadFromHost(int host);
// The same with other job bits (as_downmode).
int DownloadFromHostJob(int host, int downmode);
void QueueTimer();
void StopDownload();
void LoadMissingList();
void FeedDefaultStart();
void HeaderDownloadAll();
int SpecialJob();  // the synchronous download of a settings-file start
// Hands a stored or posted article to the outgoing feeds of `route`.
void FeedArticle(const char* group, const char* source, const char* msgid, FeedRoute route);

// Actions of an upstream slot (sAction).
enum : int { kAsFeed = 1, kAsOrder = 2, kAsDownload = 3, kAsVerify = 4, kAsDirect = 5 };

// Events of AsAction.
enum : int {
  kEvStart = 0,
  kEvLoggedIn = 1,
  kEvGroupSelected = 2,
  kEvNotFound = 3,
  kEvArticle = 4,
  kEvNoGroup = 5,
  kEvFeedClosed = 6,
  kEvFeedGroup = 7,
  kEvStop = 8,
  kEvConnected = 10,
  kEvConnFailed = 11,
  kEvResolved = 15,
  kEvNotResolved = 16,
  kEvOrdered = 20,
};

// Download job bits (as_downmode).
enum : int { kJobHeaders = 1, kJobBodies = 2, kJobLoginOnly = 4 };

// What a session reports to the job that uses it. The engine knows no job:
// header runs and body runs each register their owner once at start-up, and
// the engine tells the owner whose states the session is in.
struct SessionOwner {
  void (*start)(int slot) = nullptr;  // logged in: the job begins
  // Reply lines and multi-line data met in the owner's states.
  void (*reply)(int slot, const std::string& line) = nullptr;
  void (*data_line)(int slot, std::string_view piece, bool line_end) = nullptr;
  void (*data_end)(int slot) = nullptr;
  void (*event)(int slot, int event) = nullptr;  // kEv* of an article fetch
  void (*closed)(int slot) = nullptr;   // the provider closed in one of the owner's states
  void (*timeout)(int slot) = nullptr;  // the inactivity countdown ran out in one of them
  void (*forget)(int slot) = nullptr;   // the slot is released, whatever it did
};
enum class SessionJob { Headers, Bodies };
void SetSessionOwner(SessionJob job, const SessionOwner& owner);
// Called after a session failed to connect or log in and its slot is free:
// `order_run` when it was taking orders (the queue moves them on).
void SetSessionFailedHook(void (*fn)(int host, bool order_run));

// What a caller of AsAction(request, action) wants connected.
struct AsRequest {
  std::string name;  // host name or dotted address
  uint32_t ip = 0;   // an address already known (peers): no look-up
  int port = 0;      // 0: portNntp
  int auth = 0;      // 0 none, 1 AUTHINFO USER/PASS, 2 neither login nor mode command
  std::string user, pass;
  int host = 0;  // host number, 0 none
  int downmode = 0;
  int sock = -1;  // a connection already open (request connection): login only
};

// The upstream fields of one row of the connection table (the shared ones,
// sMode, asMode, asHostName and the like, are the table's).
struct UpstreamSlot {
  int as_fullmode = 0;  // kind of multi-line data arriving (a state number)
  int as_downmode = 0;  // job bits
  int as_orvaltflag = 0;
  int asHead = 0;
  int asIdle = 0;
  int as_problem = 0;
  // errno of the first write or close of the slot's file that failed (a
  // full disk): 0 none. What follows is not written, nor the file stored.
  int as_file_error = 0;
  std::string as_newsgroup;
  std::string as_msgid;
  // Article: bytes still expected, counted down as they arrive; header
  // data: bytes received.
  long as_lines = 0;
  int64_t as_article_bytes = 0;                      // bytes of the arriving article written so far
  int as_proxy = 0;                                  // proxy mode: the reader slot an arriving article goes to
  int asFarmIdle = 0;                                // farm of an idle download slot
  int asModeHdr = 0;                                 // header job: 1 overview, 0 message-id scan
  int64_t as_min_hd = 0, as_max_hd = 0;              // header range being fetched
  int64_t as_store_min_hd = 0, as_store_max_hd = 0;  // Low/High written when done
  long hd_lines = 0;                                 // overview lines of the current group
  long hd_started = 0;                               // second the current group began
  LineAssembler as_reply;                            // reply lines and data as they arrive
  std::string as_user, as_pass;                      // the credentials until they are sent
  uintptr_t as_resolve = 0;                          // the pending look-up
  uint32_t as_claim = 0;                             // tells one use of the slot from the next
  // An article file's large buffer: kept for the slot's next article and
  // never freed, since the file may be closed anywhere after the data.
  char* as_filebuf = nullptr;
};
extern UpstreamSlot as[kSlotArray];
// The largest article taken from a provider ("max_article_mb"), in bytes.
int64_t ArticleLimit();
extern int as_error;
extern long to200, to201, to202, to203;

// Starts `action` (kAsOrder..kAsDirect) for the request: 0 or 1 handled,
// 5 no free slot, kAsStartBusy the host's connection is busy (nothing
// started), -1 undefined action.
constexpr int kAsStartBusy = 6;
int AsAction(const AsRequest& request, int action);
// An event of the slot: 0 or 1 handled, -1 undefined event or slot.
int AsAction(int slot, int sock, int event);
int asOut(int slot, const char* text);
void AsQuit(int slot);
void AsIdle(int slot, const char* text);
// Connects to one host and only logs in; 0 started, 1 passed over.
int AsyncConnectOne(int host);
void AsyncConnect();
// QUIT on every idle upstream slot.
void AsyncExit();

// Throttle timers of the data path: one id per slot.
constexpr uintptr_t kTimerThrottle = 3000;
inline uintptr_t AsThrottleTimer(int slot) { return kTimerThrottle + uintptr_t(slot); }
// Bytes to read at a time for a byte rate (0 = unlimited) shared by `active`
// connections; `*pause_ms` is how long to wait after a read of that full
// size (0: no pause).
int AsReadSize(long rate, int active, bool fullspeed, int* pause_ms);

const char* GetSockError(int code);
// The reply text for a log line: cut at its last LF and CR and at 256 characters.
std::string CutCr(const std::string& text);
// The three digits a reply line starts with, 0 when it does not.
int ReplyCode(const std::string& line);
std::string CreateSize(double bytes);
// The Path header line of a fetched article with this server in front
// ("Path: NAME-orvalt!" and the line as it came), without its line end.
std::string OwnPathLine(std::string_view rest);
// True (and logged) when `line` is the Message-ID header line (by name, in
// any case) of an article fetched on slot `s` for `asked` and names another.
bool WrongMessageId(int s, std::string_view line, std::string_view asked);

// 0 when a new download may start; -3 disk space low, -1 a synchronous
// header pass runs (each logged).
int SuckActive();
// The free space of the data folder's disk is below "min_disk_free".
bool DiskSpaceLow();
// Checked during a run, after each article: true when the free space is
// too low and the run stops (logged, one line).
bool RunStopsForDiskSpace();
// The operator's kill of one slot, upstream or caller: 0, or 1 (logged) for
// a slot that is not in use.
int KillMySocket(int slot);
// Closes an upstream slot at once, its files and any waiting reader with it.
void AsKill(int s);

// Every reader waiting for an ordered article is told it is not coming.
void KillProxy(const char* text);
// With reverse look-ups on, names reader host n after its address.
void AsyncIdentify(int n, uint32_t ip);
// Backsharing hands a connection to the server side only when this check
// (the listener's admission rules, registered by the server) lets it in.
using ShareAdmission = bool (*)(int slot);
void SetShareAdmission(ShareAdmission fn);
// The bytes received on the slot and not yet read as replies.
std::string AsTakeHeld(int s);

// Resolver requests: the slot and a serial, so that an answer for a slot that
// was freed and claimed again is told apart.
uintptr_t AsResolveRequest(int slot, uint32_t serial);
int AsResolveSlot(uintptr_t request);
