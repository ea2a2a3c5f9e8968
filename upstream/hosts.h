// The host table: one record per upstream server, peer of the own kind or
// logged-in newsreader, numbered 1..MAXHOST (at most 1000); mode 0 is free.
// This holds the fields start-up, the tick and the server side use so far.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kHostLimit = 1000;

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

struct AHOST2 {
  std::string name;
  int mode = 0;
  std::string shortcut;
  long timer = 0;
  int auth = 0;
  int port = 0;
  int head = 0, body = 0;
  int ini = 0;
  int disable = 0;
  int prio = 0;
  int noshare = 0;               // 1: the peer is known not to share
  int available = 0;             // what the peer offers; bit 4: shares back
  int fixip = 0;                 // the address is fixed: a peer's greeting never moves it
  long vol_in = 0, vol_out = 0;  // traffic volumes (loaded on first contact)
  std::string ips, groups, comment, user, pass;
};

extern AHOST2 host[kHostLimit + 1];
extern int MAXHOST;      // highest record allocated
extern int acthost_anz;  // hosts added and not taken out
extern int acthost_new;

void ResetHost(int n);
// Adds a host; 0 on success, 1 when the table is full.
int HostAdd(const char* name, const char* ips, int port, const char* groups, int mode);
// Number of the host added last by HostAdd (0 before any).
int LastHostAdded();
void HostOff(int n);
void HostDelete(const char* name, int port);

// Takes the slot's host-table reader entry out, unless another open slot
// still refers to it.
void RemoveHostReader(int slot);
// The same for a connection that ended (registered with the connection table).
enum class SlotEnd;
void HostReaderSlotEnd(int slot, SlotEnd why);

// The server bit of the configured host called `name` (registered with the
// overview filing, which records where a header came from).
uint32_t HostServerBit(std::string_view name);
