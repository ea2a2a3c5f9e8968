// The connection table: slots 1 to 100 shared by every connection of the
// process (server callers in 1..sMax, upstream sessions in state 99 anywhere).
// One `ClientSlot` row per slot; slot 0 is never used.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

constexpr int kMaxSlots = 100;
constexpr int kSlotArray = kMaxSlots + 1;

// Connection states (sMode).
enum : int {
  kSlotFree = 0,
  kSlotAccepted = 1,
  kSlotReady = 2,
  kSlotPosting = 3,
  kSlotAuth = 4,
  kSlotWeb = 10,
  kSlotSendPaced = 11,
  kSlotSendBlocked = 12,
  kSlotClosing = 20,
  kSlotClosingPeer = 21,
  kSlotWebOnNntp = 22,
  kSlotXover = 30,
  kSlotXoverIndex = 31,
  kSlotWaitOrder = 40,
  kSlotUpstream = 99,
  kSlotMail1 = 101,
  kSlotMail2 = 102,
  kSlotMail3 = 103,
};

// Upstream session states (asMode of a slot in kSlotUpstream); the numbers
// are kept because log lines print them.
enum AsState : int {
  kAsNone = 0,  // not an upstream session (a server-side connection)
  kAsClaimed = 99,
  kAsGreeting = 200,  // TCP connected, waiting for the greeting
  kAsAuthUser = 201,
  kAsAuthPass = 202,
  kAsModeSent = 203,  // the mode command was sent
  kAsClosed = 297,
  kAsClose = 298,  // close requested
  kAsQuit = 299,   // QUIT sent
  kAsConnecting = 300,
  kAsGroup = 301,  // GROUP sent for bodies
  kAsArticle = 302,
  kAsData = 303,  // article arriving
  kAsIdle = 304,
  kAsConnFail = 310,
  kAsResolve = 350,
  kAsSyncXover = 400,  // the synchronous overview pass owns the socket
  kAsSendWeb = 500,
  kAsFeedClosed = 504,
  kAsShare = 505,       // "sharing" offered
  kAsVerifyDate = 600,  // "date" sent to a peer
  kAsHdrData = 800,     // multi-line header data arriving (its kind in as_fullmode)
  kAsHdrList = 801,
  kAsHdrPeerGroup = 802,
  kAsHdrXover = 803,
  kAsHdrGroup = 804,
  kAsHdrXhdr = 805,
  kAsHdrRangeGroup = 806,
  kAsHdrRange = 807,
  kAsXwait = 810,
  kAsRwait = 811,
  kAsMwait = 812,
};

// The states of a header run (800..807, 810..812).
inline bool HeaderState(int m) { return (m >= kAsHdrData && m <= kAsHdrRange) || (m >= kAsXwait && m <= kAsMwait); }

// One row of the connection table. Server callers use the s* fields; an
// upstream session uses the as* fields too (the rest of its session is the
// upstream layer's `UpstreamSlot`).
struct ClientSlot {
  int sUse = 0;  // 0 never used, -1 freed, 1 in use
  int sId = -1;  // socket, -1 none
  int sMode = kSlotFree;
  int sMode2 = 0;
  uint32_t sIP = 0;
  std::string sIP6;  // an IPv6 caller without an IPv4 form (sIP 0)
  std::string sGroup = "<>";
  long sPointer = 0;
  long sArticleNumber = 0;
  std::string sArticleId;
  int sTimerAct = 0;  // inactivity countdown, seconds
  int sTimer = 0;     // pacing countdown, seconds
  int sFlag = 0;
  int sSpeed = 0;
  int sShare = 0;
  int sAuth = 0;
  int sRefuse = 0;
  uint32_t sPermission = 0;
  int sFriend = 0;
  FILE* sFile = nullptr;
  std::string sBuffer;
  long sLength = 0;
  int sFirst = 0;
  long ssBytes = 0, ssMessages = 0;
  long sTrafin = 0, sTrafout = 0;
  int sDownload = 0;
  std::string sStatus;
  std::string sTelnet;    // bytes read and not yet interpreted
  std::string sOutQ;      // reply bytes the socket did not take yet
  int sSkipLine = 0;      // dropping the rest of an over-long line
  int sAction = 0;
  std::string asHostName;
  int asHostPort = 0;
  int as_servernumber = 0;
  int asMode = kAsNone;
  FILE* asFile = nullptr;
  std::string asFileName;
};

// The table, indexed by slot 1..kMaxSlots (row 0 is never used).
extern ClientSlot cs[kSlotArray];

extern int sAnz;                 // slots in use
extern int share_anz;            // outside callers
extern int send_active_clients;  // slots sending articles or overview data

void ResetSocket(int slot);
void ResetAllSockets();
void FreeSocket(int slot);
void CleanSock();
int CalcClients();
// Slot whose socket is `sock` and which is in use; 0 when none.
int SlotOfSocket(int sock);

// Slot status and state, shown in the socket list.
void SetMode(int slot, int state, const char* label);
void aSetMode(int slot, int state, const char* label);
void Status(int slot, const char* label, const char* text);
