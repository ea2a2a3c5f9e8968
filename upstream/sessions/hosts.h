// The host table: one record per upstream server, peer of the own kind or
// logged-in newsreader, numbered 1..MAXHOST (at most 1000); mode 0 is free.
// Usenet servers come from the "multi" files (numbers 1..50) in the jobs
// folder; peers and readers are added and taken out at run time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "conn/slots.h"

constexpr int kHostLimit = 1000;
constexpr int kPipelineDefault = 4;
constexpr int kPipelineMax = 32;
constexpr int kMultiFiles = 50;     // "multi" files 1..50
constexpr int kHostGroupRows = 50;  // hosts with their own group list
constexpr int kHostGroupCols = 1000;
constexpr int kFarms = 10;      // farm numbers 0..10
constexpr int kTrafRing = 300;  // ring entries 1..300
constexpr int kHostTrafSize = 302;

// Host modes.
enum : int {
  kHostFree = 0,
  kHostRoot = 1,
  kHostPeer = 2,
  kHostReader = 3,
  kHostReaderOnly = 4,
  kHostIdle = 5,
  kHostGone = 6,
  kHostUsenet = 7,
  kHostUsenetNA = 8,
  kHostWatch = 9,
  kHostBack = 10,
  kHostLocked = 11,
};

// Bits of `disable`.
enum : int {
  kDisableConfig = 1,  // by configuration or the volume limit
  kDisableOff = 2,     // by the user or HostOff
  kDisableKilled = 4,  // given up by HostKill
};

struct AHOST2 {
  std::string name;
  int mode = 0;
  int owngroups = 0;
  std::string shortcut;
  long timer = 0;
  int auth = 0;
  int port = 0;
  int head = 0, body = 0;
  int ini = 0;
  int disable = 0;
  int nohead = 0, nobody = 0;
  int prio = 0;
  int hide = 0;
  long trafin[kHostTrafSize] = {};
  long trafout[kHostTrafSize] = {};
  long trafacti = 0, trafacto = 0;
  double volin = 0, volout = 0;
  int ilimit = 0, olimit = 0;
  int prioflag = 0;
  int root = 0;
  int login = 0;
  int fixip = 0;  // the address is fixed: a peer's greeting never moves it
  int hdonly = 0;
  int filler = 0;
  int nolist = 0;
  int nokill = 0;
  int disconf = 0;
  std::string ips, groups, comment, user, pass;
  long sock = 0;
  int available = 0;  // what the peer offers; bit 4: shares back
  int farm = 0;
  int maxcon = 0;
  int noshare = 0;  // 1: the peer is known not to share
  int noasync = 0;
  // ARTICLE commands a body run keeps in flight (1: one at a time).
  int pipeline = kPipelineDefault;
  int modhost = 0;
  int hdmode = 0;
  long lists_fetched = 0;  // group lists fetched in full from the host since the start
  int ctr_xhdr = 0, ctr_range = 0, ctr_xover = 0, ctr_msg = 0;
  // TLS to the host: on/off, certificate check on/off, an extra CA file, a
  // pinned certificate fingerprint (SHA-256).
  int tls = 0, tls_verify = 1;
  std::string tls_ca, tls_pin;
};

extern AHOST2 host[kHostLimit + 1];
extern int MAXHOST;      // highest record allocated
extern int acthost_anz;  // hosts added and not taken out
extern int acthost_new;

// One flag per (host 1..50, group 1..999): the group is served by the host.
extern unsigned char host_grp[kHostGroupRows + 1][kHostGroupCols];

// Connection limits per farm, filled by CalcActive.
extern int farmcon[kFarms + 1];
extern int farmnext[kFarms + 1];

// The label of a host mode as the host list shows it.
const char* HostModeLabel(int mode);

void ResetHost(int n);
// Adds a host; 0 on success, 1 when the table is full.
int HostAdd(const char* name, const char* ips, int port, const char* groups, int mode);
// Number of the host added last by HostAdd (0 before any).
int LastHostAdded();
void HostOff(int n);
// Switches off every host with this name and port; their count.
int HostDelete(const char* name, int port);
// Switches off every host whose address text is `ips`; their count.
int HostDeleteIps(const char* ips, bool log);
void DeleteHostFromList(int n);

// Host n's address (its name or its resolved address) is this machine: a
// loopback address, "localhost" or one of the machine's own addresses.
bool HostOnThisMachine(int n);
// Host n is this server's own NNTP listener: on this machine and at the port
// `MyNNTP` or `portNntps`. A provider reached through a local tunnel (another
// port on 127.0.0.1) is not.
bool HostIsMyListener(int n);

// Reads every "multi" file into the table. Returns 0.
int LoadUsenetHosts();
// 0 loaded, 1 file missing, 2 host number above 50.
int LoadHostGroups(int n, int file);
int SaveHostGroups(int n);

// The settings of one "multi" file, as the editor sees them.
struct MultiParams {
  std::string server;
  int port = 0;
  int auth = 0;
  std::string user, pass;
  std::string newsgroup = "*usenet";  // "*multi" or "*usenet"
  int disable = 0, nohead = 0, nobody = 0, owngroups = 0;
  std::string shortcut;
  int prio = 5, hide = 0, root = 0, fixip = 0, hdonly = 0, filler = 0, modhost = 0, nolist = 0, nokill = 0;
  int ilimit = 0, olimit = 0, farm = 0, maxcon = 0, noasync = 0, pipeline = kPipelineDefault;
  int tls = -1;  // -1: not set, on for port 563
  int tls_verify = 1;
  std::string tls_ca, tls_pin;
};
// The path of "multi<file>.<ext>" in the jobs folder: "ini" the host's
// settings, "gtx" its group list (also a restricted caller's list).
std::string HostFilePath(long file, const char* ext = "ini");
// Reads "multi<file>.ini"; a missing file clears server, port, auth and the
// credentials. 0 read, 1 missing.
int GetMultiParameters(int file, MultiParams& p);
// Writes "multi<file>.ini" and applies it to the host table: 0, or -1 when
// the host could not be added.
int PutMultiParameters(int file, const MultiParams& p);
// The host that "multi<file>.ini" defines; 0 when none.
int HostOfFile(int file);

// Number of names of the comma-separated `list` that are also in the own
// community list; the matches, comma-terminated, in `matched`.
int CheckCommunity(const char* list, std::string& matched);

// Download connections per farm; the count of such connections.
int CalcActive();
// 1 when no further download connection may be opened for the host.
int MaxConn(int n);
// Gives a host up after repeated failure; 1 when it is not in the table.
int HostKill(int slot, int n);
// What a failed connection does to its host: a Usenet server goes to
// "Use-NA" with its address "ConnFail", a peer to gone (or "Use-NA" when it
// has a "multi" file).
void DownloadServerError(int n);
// The user's on/off switch. 1 when a host disabled by its configuration was
// switched on (the user is told), else 0.
int HostFlip(int n);
// After an article from the host: 1 when its download volume limit is reached
// (logged; with flag_volstop the host is disabled). The session then ends
// the connection with QUIT.
int VolumeExceeded(int n);

// Takes the slot's host-table reader entry out, unless another open slot
// still refers to it.
void RemoveHostReader(int slot);
// The same for a connection that ended (registered with the connection table).
enum class SlotEnd;
void HostReaderSlotEnd(int slot, SlotEnd why);

// The server bit of the configured host called `name` (registered with the
// overview filing, which records where a header came from).
uint32_t HostServerBit(std::string_view name);
