// The connection table and the operations that reset and free its rows.
#include "conn/slots.h"

#include "conn/tls.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"

// Row 0 exists only so that slot numbers index the table directly.
ClientSlot cs[kSlotArray];

int sAnz = 0;
int share_anz = 0;
int send_active_clients = 0;

namespace {

// The row gets default values and is then marked freed (-1), and its TLS session is dropped.
void ClearRow(int s) {
  cs[s] = ClientSlot{};
  cs[s].sUse = -1;
  TlsEnd(s);
}

}  // namespace

void ResetSocket(int slot) {
  if (slot < 1 || slot > kMaxSlots) return;
  ClearRow(slot);
}

// Row 0 is included here, and every row ends as never used (0) rather than freed; the three
// counters start again at zero.
void ResetAllSockets() {
  for (int s = 0; s <= kMaxSlots; ++s) {
    ClearRow(s);
    cs[s].sUse = 0;
  }
  sAnz = share_anz = send_active_clients = 0;
}

// The guard turns a second free of the same slot into a log line, so sAnz goes down only once for
// each slot in use. The row stays freed (-1) until CleanSock.
void FreeSocket(int slot) {
  if (slot < 1 || slot > kMaxSlots || cs[slot].sUse < 1) {
    eprint("Fatal internal error: FreeSocket(%d): Socket was never used !\r\n", slot);
    return;
  }
  --sAnz;
  cs[slot].sUse = -1;
  cs[slot].sMode = cs[slot].asMode = cs[slot].sAction = 0;
  cs[slot].sTimer = cs[slot].sTimerAct = 0;
  cs[slot].sFriend = 0;
  cs[slot].sGroup = "<>";
  cs[slot].sArticleId.clear();
  if (cs[slot].asFile) {
    if (!cs[slot].asFileName.empty()) wprint("FreeSocket(%d): File (%s) still open.\r\n", slot, cs[slot].asFileName.c_str());
    wprint("FreeSocket(%d): Closing open asFile[]\r\n", slot);
    cclose(cs[slot].asFile);
    cs[slot].asFile = nullptr;
  }
  if (cs[slot].sFile) {
    wprint("FreeSocket(%d): Closing open sFile[]\r\n", slot);
    cclose(cs[slot].sFile);
    cs[slot].sFile = nullptr;
  }
  cs[slot].asFileName.clear();
  cs[slot].sArticleNumber = 0;
  cs[slot].sTelnet.clear();
  // Swapping with an empty string gives the buffer's memory back, which clear() would keep.
  std::string().swap(cs[slot].sOutQ);  // its memory is given back, not kept for the next caller
  cs[slot].sSkipLine = 0;
  cs[slot].sBuffer.clear();
  cs[slot].sStatus.clear();
  TlsEnd(slot);
  // The count runs after sMode was set to 0, so this slot no longer counts as sending.
  CalcClients();
}

// Turns freed rows into never-used ones and forgets their host name.
void CleanSock() {
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse == -1) {
      cs[s].sUse = 0;
      cs[s].asHostName.clear();
    }
}

// A slot counts as sending in the article and overview states, or as an upstream session in asMode
// 500.
int CalcClients() {
  int n = 0;
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (cs[s].sUse < 1) continue;
    int m = cs[s].sMode;
    if (m == kSlotSendPaced || m == kSlotSendBlocked || m == kSlotXover || m == kSlotXoverIndex)
      ++n;
    else if (m == kSlotUpstream && cs[s].asMode == kAsSendWeb)
      ++n;
  }
  send_active_clients = n;
  if (aDsp && dDsp) print("Send to active clients: %d\r\n", n);
  return n;
}

// 0 means "none", because row 0 is never a real slot.
int SlotOfSocket(int sock) {
  if (sock < 0) return 0;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse > 0 && cs[s].sId == sock) return s;
  return 0;
}

void SetMode(int slot, int state, const char* label) {
  if (slot < 1 || slot > kMaxSlots) return;
  cs[slot].sMode = state;
  if (label) Status(slot, label, "");
}

void aSetMode(int slot, int state, const char* label) {
  if (slot < 1 || slot > kMaxSlots) return;
  cs[slot].asMode = state;
  if (label) Status(slot, label, "");
}

// Both parts are cut to 1000 bytes. Only the last '\n' of the label and the last '\r' of the text
// are removed, and the joined line is cut to 250 bytes. Example: "Close:" and "Socked closed."
// become "Close:Socked closed.".
void Status(int slot, const char* label, const char* text) {
  if (slot < 1 || slot > kMaxSlots) return;
  std::string l(label ? label : ""), t(text ? text : "");
  if (l.size() > 1000) l.resize(1000);
  if (t.size() > 1000) t.resize(1000);
  if (size_t p = l.rfind('\n'); p != std::string::npos) l.erase(p, 1);
  if (size_t p = t.rfind('\r'); p != std::string::npos) t.erase(p, 1);
  std::string s = l + t;
  if (s.size() > 250) s.resize(250);
  cs[slot].sStatus = s;
}
