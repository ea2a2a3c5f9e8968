// The connection table: slots 1 to 100 shared by every connection of the
// process (server callers in 1..sMax, upstream sessions in state 99 anywhere).
// Held as process-wide arrays indexed by slot; slot 0 is never used.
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

extern int sUse[kSlotArray];  // 0 never used, -1 freed, 1 in use
extern int sId[kSlotArray];   // socket, -1 none
extern int sMode[kSlotArray];
extern int sMode2[kSlotArray];
extern uint32_t sIP[kSlotArray];
extern std::string sIP6[kSlotArray];  // an IPv6 caller without an IPv4 form (sIP 0)
extern std::string sGroup[kSlotArray];
extern long sPointer[kSlotArray];
extern long sArticleNumber[kSlotArray];
extern std::string sArticleId[kSlotArray];
extern int sTimerAct[kSlotArray];  // inactivity countdown, seconds
extern int sTimer[kSlotArray];     // pacing countdown, seconds
extern int sFlag[kSlotArray];
extern int sSpeed[kSlotArray];
extern int sShare[kSlotArray];
extern int sAuth[kSlotArray];
extern int sRefuse[kSlotArray];
extern uint32_t sPermission[kSlotArray];
extern int sFriend[kSlotArray];
extern FILE* sFile[kSlotArray];
extern std::string sBuffer[kSlotArray];
extern long sLength[kSlotArray];
extern int sFirst[kSlotArray];
extern long ssBytes[kSlotArray], ssMessages[kSlotArray];
extern long sTrafin[kSlotArray], sTrafout[kSlotArray];
extern int sDownload[kSlotArray];
extern std::string sStatus[kSlotArray];
extern std::string sTelnet[kSlotArray];  // bytes read and not yet interpreted
extern std::string sOutQ[kSlotArray];    // reply bytes the socket did not take yet
extern int sSkipLine[kSlotArray];        // dropping the rest of an over-long line
extern int sAction[kSlotArray];
extern std::string asHostName[kSlotArray];
extern int asHostPort[kSlotArray];
extern int as_servernumber[kSlotArray];
extern int asMode[kSlotArray];
extern FILE* asFile[kSlotArray];
extern std::string asFileName[kSlotArray];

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
