// The connection table and the operations that reset and free its rows.
#include "conn/slots.h"

#include "conn/tls.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"

int sUse[kSlotArray];
int sId[kSlotArray];
int sMode[kSlotArray];
int sMode2[kSlotArray];
uint32_t sIP[kSlotArray];
std::string sIP6[kSlotArray];
std::string sGroup[kSlotArray];
long sPointer[kSlotArray];
long sArticleNumber[kSlotArray];
std::string sArticleId[kSlotArray];
int sTimerAct[kSlotArray];
int sTimer[kSlotArray];
int sFlag[kSlotArray];
int sSpeed[kSlotArray];
int sShare[kSlotArray];
int sAuth[kSlotArray];
int sRefuse[kSlotArray];
uint32_t sPermission[kSlotArray];
int sFriend[kSlotArray];
FILE* sFile[kSlotArray];
std::string sBuffer[kSlotArray];
long sLength[kSlotArray];
int sFirst[kSlotArray];
long ssBytes[kSlotArray], ssMessages[kSlotArray];
long sTrafin[kSlotArray], sTrafout[kSlotArray];
int sDownload[kSlotArray];
std::string sStatus[kSlotArray];
std::string sTelnet[kSlotArray];
std::string sOutQ[kSlotArray];
int sSkipLine[kSlotArray];
int sAction[kSlotArray];
std::string asHostName[kSlotArray];
int asHostPort[kSlotArray];
int as_servernumber[kSlotArray];
int asMode[kSlotArray];
FILE* asFile[kSlotArray];
std::string asFileName[kSlotArray];

int sAnz = 0;
int share_anz = 0;
int send_active_clients = 0;

namespace {

void ClearRow(int s) {
  sUse[s] = -1;
  sId[s] = -1;
  sMode[s] = sMode2[s] = 0;
  sIP[s] = 0;
  sIP6[s].clear();
  sGroup[s] = "<>";
  sPointer[s] = sArticleNumber[s] = 0;
  sArticleId[s].clear();
  sTimerAct[s] = sTimer[s] = sFlag[s] = sSpeed[s] = sShare[s] = sAuth[s] = sRefuse[s] = 0;
  sPermission[s] = 0;
  sFriend[s] = 0;
  sFile[s] = nullptr;
  sBuffer[s].clear();
  sLength[s] = 0;
  sFirst[s] = 0;
  ssBytes[s] = ssMessages[s] = sTrafin[s] = sTrafout[s] = 0;
  sDownload[s] = 0;
  sStatus[s].clear();
  sTelnet[s].clear();
  sOutQ[s].clear();
  sSkipLine[s] = 0;
  sAction[s] = 0;
  asHostName[s].clear();
  asHostPort[s] = as_servernumber[s] = asMode[s] = kAsNone;
  asFile[s] = nullptr;
  asFileName[s].clear();
  TlsEnd(s);
}

}  // namespace

void ResetSocket(int slot) {
  if (slot < 1 || slot > kMaxSlots) return;
  ClearRow(slot);
}

void ResetAllSockets() {
  for (int s = 0; s <= kMaxSlots; ++s) {
    ClearRow(s);
    sUse[s] = 0;
  }
  sAnz = share_anz = send_active_clients = 0;
}

void FreeSocket(int slot) {
  if (slot < 1 || slot > kMaxSlots || sUse[slot] < 1) {
    eprint("Fatal internal error: FreeSocket(%d): Socket was never used !\r\n", slot);
    return;
  }
  --sAnz;
  sUse[slot] = -1;
  sMode[slot] = asMode[slot] = sAction[slot] = 0;
  sTimer[slot] = sTimerAct[slot] = 0;
  sFriend[slot] = 0;
  sGroup[slot] = "<>";
  sArticleId[slot].clear();
  if (asFile[slot]) {
    if (!asFileName[slot].empty()) wprint("FreeSocket(%d): File (%s) still open.\r\n", slot, asFileName[slot].c_str());
    wprint("FreeSocket(%d): Closing open asFile[]\r\n", slot);
    cclose(asFile[slot]);
    asFile[slot] = nullptr;
  }
  if (sFile[slot]) {
    wprint("FreeSocket(%d): Closing open sFile[]\r\n", slot);
    cclose(sFile[slot]);
    sFile[slot] = nullptr;
  }
  asFileName[slot].clear();
  sArticleNumber[slot] = 0;
  sTelnet[slot].clear();
  sOutQ[slot].clear();
  sSkipLine[slot] = 0;
  sBuffer[slot].clear();
  sStatus[slot].clear();
  TlsEnd(slot);
  CalcClients();
}

void CleanSock() {
  for (int s = 1; s <= kMaxSlots; ++s)
    if (sUse[s] == -1) {
      sUse[s] = 0;
      asHostName[s].clear();
    }
}

int CalcClients() {
  int n = 0;
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (sUse[s] < 1) continue;
    int m = sMode[s];
    if (m == kSlotSendPaced || m == kSlotSendBlocked || m == kSlotXover || m == kSlotXoverIndex)
      ++n;
    else if (m == kSlotUpstream && asMode[s] == kAsSendWeb)
      ++n;
  }
  send_active_clients = n;
  if (aDsp && dDsp) print("Send to active clients: %d\r\n", n);
  return n;
}

int SlotOfSocket(int sock) {
  if (sock < 0) return 0;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (sUse[s] > 0 && sId[s] == sock) return s;
  return 0;
}

void SetMode(int slot, int state, const char* label) {
  if (slot < 1 || slot > kMaxSlots) return;
  sMode[slot] = state;
  if (label) Status(slot, label, "");
}

void aSetMode(int slot, int state, const char* label) {
  if (slot < 1 || slot > kMaxSlots) return;
  asMode[slot] = state;
  if (label) Status(slot, label, "");
}

void Status(int slot, const char* label, const char* text) {
  if (slot < 1 || slot > kMaxSlots) return;
  std::string l(label ? label : ""), t(text ? text : "");
  if (l.size() > 1000) l.resize(1000);
  if (t.size() > 1000) t.resize(1000);
  if (size_t p = l.rfind('\n'); p != std::string::npos) l.erase(p, 1);
  if (size_t p = t.rfind('\r'); p != std::string::npos) t.erase(p, 1);
  std::string s = l + t;
  if (s.size() > 250) s.resize(250);
  sStatus[slot] = s;
}
