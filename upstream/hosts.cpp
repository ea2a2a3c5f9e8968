// The host table's records and the add, reset and take-out operations.
#include "upstream/hosts.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/settings.h"
#include "store/xover.h"

// Indexed by host number. Entry 0 exists in the array, but HostAdd and the loops start at 1.
AHOST2 host[kHostLimit + 1];
// Loops walk 1..MAXHOST; only HostAdd raises it, and never past kHostLimit.
int MAXHOST = 1;
int acthost_anz = 0;
int acthost_new = 0;

namespace {
// Set by every successful HostAdd, so callers read it straight after adding.
int last_added = 0;

std::string Placeholder(const char* what, int n) {
  char b[64];
  std::snprintf(b, sizeof b, "Reset%s#%d", what, n);
  return b;
}
}  // namespace

// Replaces the whole record with defaults and marks the text fields with placeholders; host 7, for
// example, gets the name "ResetHostName#7". The mode stays 0, so the entry is free.
void ResetHost(int n) {
  if (n < 0 || n > kHostLimit) return;
  AHOST2& h = host[n];
  h = AHOST2{};
  h.name = Placeholder("HostName", n);
  h.ips = Placeholder("HostIps", n);
  h.groups = Placeholder("HostGroups", n);
  h.comment = Placeholder("HostComments", n);
  h.user = Placeholder("HostUser", n);
  h.pass = Placeholder("HostPass", n);
}

// Connection slots still pointing at the host are detached first. A host loaded from a "multi"
// file (ini nonzero) stays as an unreachable Usenet server with disable bit 2 set, keeping its
// number and file link; any other host becomes free for reuse.
void HostOff(int n) {
  if (n < 1 || n > MAXHOST) return;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (sUse[s] > 0 && as_servernumber[s] == n) {
      print("HostOff(%d): Host still on an active connection (#%d)", n, s);
      as_servernumber[s] = 0;
    }
  AHOST2& h = host[n];
  h.timer = 0;
  h.head = h.body = 0;
  h.disable |= 2;
  h.mode = h.ini == 0 ? kHostFree : kHostUsenetNA;
}

// Every in-use entry with this name and port is taken out, and each one lowers the count of active
// hosts.
void HostDelete(const char* name, int port) {
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].name == name && host[n].port == port) {
      HostOff(n);
      --acthost_anz;
    }
}

int HostAdd(const char* name, const char* ips, int port, const char* groups, int mode) {
  // Before adding, idle and gone entries are freed, and an entry with the same address string is
  // removed by the new host's name and port.
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree) continue;
    if (h.ips == ips) {
      print("HostAdd: Host already in our list. deleting first(%s)", ips);
      HostDelete(name, port);
    } else if (h.mode == kHostIdle) {
      print("HostAdd: Deleting idle host(%s)", h.name.c_str());
      HostOff(n);
    } else if (h.mode == kHostGone) {
      print("HostAdd: Deleting gone host(%s)", h.name.c_str());
      HostOff(n);
    }
  }
  // The first free number is reused. The table grows by one only when none is free, and a full
  // table of kHostLimit entries refuses with 1.
  int n = 1;
  while (n <= MAXHOST && host[n].mode != kHostFree) ++n;
  if (n > MAXHOST) {
    if (MAXHOST >= kHostLimit) {
      eprint("! Host Add: Overflow of host-list. More than (%d) hosts are logged in!", MAXHOST);
      return 1;
    }
    n = ++MAXHOST;
  }
  acthost_new = 1;
  ++acthost_anz;
  ResetHost(n);
  AHOST2& h = host[n];
  h.ips = ips;
  h.name = name;
  h.groups = groups;
  h.comment.clear();
  h.mode = mode;
  h.port = port;
  h.user = h.pass = "none";
  // Hosts 1..9 get a digit, host 10 gets 'a', host 11 'b' and so on.
  h.shortcut = n <= 9 ? std::string(1, char('0' + n)) : std::string(1, char('a' + (n - 10)));
  // A name with a dot gets priority 5; one without gets 6.
  h.prio = std::strchr(name, '.') ? 5 : 6;
  last_added = n;
  return 0;
}

int LastHostAdded() { return last_added; }

void RemoveHostReader(int slot) {
  if (slot < 1 || slot > kMaxSlots) return;
  std::string ips = IpToIps(sIP[slot]);
  for (int n = 1; n <= MAXHOST; ++n) {
    // Only reader entries whose address matches the slot's are considered. One is kept while
    // another open, non-upstream slot refers to it or comes from the same address.
    if (host[n].mode != kHostReader || host[n].ips != ips) continue;
    // Several connections from one address share one reader entry.
    bool held = false;
    for (int s = 1; s <= kMaxSlots && !held; ++s)
      held = s != slot && sUse[s] > 0 && sMode[s] != kSlotUpstream && (as_servernumber[s] == n || sIP[s] == sIP[slot]);
    if (held) continue;
    if (as_servernumber[slot] == n) as_servernumber[slot] = 0;
    HostOff(n);
    --acthost_anz;
  }
}

void HostReaderSlotEnd(int slot, SlotEnd) { RemoveHostReader(slot); }

uint32_t HostServerBit(std::string_view name) {
  for (int n = 1; n <= MAXHOST && n <= kHostLimit; ++n) {
    const AHOST2& h = host[n];
    if (h.mode == kHostFree || h.ini == 0 || h.name.size() != name.size()) continue;
    // The name match ignores case. Host n gives bit n-1, so host 3 gives 0x4; hosts above 32 have
    // no bit and give 0. A name matching no configured host gives kUnknownServerBit.
    if (::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return n <= 32 ? uint32_t(1) << (n - 1) : 0;
  }
  return kUnknownServerBit;
}
