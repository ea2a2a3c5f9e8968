// The host table's records and the add, reset, take-out, give-up and switch
// operations, and the per-farm connection limits.
#include "upstream/sessions/hosts.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "store/xover.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/traffic.h"

// Loops here use records 1..MAXHOST; the extra element makes index kHostLimit valid.
AHOST2 host[kHostLimit + 1];
// Grows by one in HostAdd when no free record is found at or below it; nothing here lowers it.
int MAXHOST = 1;
// Raised by HostAdd and lowered by every TakeOut.
int acthost_anz = 0;
int acthost_new = 0;
unsigned char host_grp[kHostGroupRows + 1][kHostGroupCols];
// Index 0 collects connections of hosts whose farm is 0 or out of range.
int farmcon[kFarms + 1];
// MaxConn raises a farm's entry each time it refuses a connection and sets it back to 0 once the
// farm has room.
int farmnext[kFarms + 1];

namespace {
// Same record number as acthost_new, but read back through LastHostAdded.
int last_added = 0;

// Upstream slot actions that the farm limit looks at.
constexpr int kActionOrder = 2;
// CalcActive counts only in-use slots whose sAction is one of these two.
constexpr int kActionDownload = 3;

// For example, ("HostName", 7) gives "ResetHostName#7"; snprintf cuts the text at 63 characters.
std::string Placeholder(const char* what, int n) {
  char b[64];
  std::snprintf(b, sizeof b, "Reset%s#%d", what, n);
  return b;
}

void TakeOut(int n) {
  HostOff(n);
  --acthost_anz;
}

// "127.0.0.1", "::1", "[::1]", "localhost" or an address of this machine.
bool ThisMachine(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return false;
  const std::string a(text);
  if (strcasecmp(a.c_str(), "localhost") == 0) return true;
  in6_addr six{};
  if (inet_pton(AF_INET6, a.c_str(), &six) == 1) return IN6_IS_ADDR_LOOPBACK(&six);
  in_addr four{};
  if (inet_pton(AF_INET, a.c_str(), &four) != 1) return false;
  if ((ntohl(four.s_addr) >> 24) == 127) return true;
  if (a == local_ips) return true;
  for (std::string_view list = local_ip_list; !list.empty();) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == a) return true;
    // When there is no comma, substr(0, npos) took the whole rest, so the list is emptied to end
    // the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

bool HostOnThisMachine(int n) {
  if (n < 1 || n > MAXHOST || n > kHostLimit || host[n].mode == kHostFree) return false;
  return ThisMachine(host[n].name) || ThisMachine(host[n].ips);
}

bool HostIsMyListener(int n) {
  if (!HostOnThisMachine(n)) return false;
  const long port = host[n].port ? host[n].port : portNntp;
  return (MyNNTP > 0 && port == MyNNTP) || (portNntps > 0 && port == portNntps);
}

const char* HostModeLabel(int mode) {
  static const char* const kLabels[] = {
      "deleted",  // 0
      "Root",     // 1
      "Orvalt",   // 2
      "Reader",   // 3
      "RdrOnly",  // 4
      "MyIdle",   // 5
      "MyGone",   // 6
      "Usenet",   // 7
      "Use-NA",   // 8
      "MyWatch",  // 9
      "MyBack",   // 10
      "MyLock",   // 11
  };
  return mode >= 0 && mode <= kHostLocked ? kLabels[mode] : "?";
}

void ResetHost(int n) {
  if (n < 0 || n > kHostLimit) return;
  AHOST2& h = host[n];
  // Default-constructs the record: mode 0 (free), pipeline kPipelineDefault, tls_verify 1. The
  // placeholder strings that follow carry the record number, so a reset record cannot equal a real
  // name or address in HostDelete or HostAdd.
  h = AHOST2{};
  h.name = Placeholder("HostName", n);
  h.ips = Placeholder("HostIps", n);
  h.groups = Placeholder("HostGroups", n);
  h.comment = Placeholder("HostComments", n);
  h.user = Placeholder("HostUser", n);
  h.pass = Placeholder("HostPass", n);
}

// Active slots still naming n are detached first, so they never use the record after it is
// switched off. The volume is saved before the counters are cleared. A host without a multi file
// (ini 0) becomes free; a configured one stays as Use-NA and keeps its settings.
void HostOff(int n) {
  if (n < 1 || n > MAXHOST) return;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse > 0 && cs[s].as_servernumber == n) {
      print("HostOff(%d): Host still on an active connection (#%d)\r\n", n, s);
      cs[s].as_servernumber = 0;
    }
  VolumeSaveHost(n);
  AHOST2& h = host[n];
  h.timer = 0;
  h.head = h.body = 0;
  h.disable |= kDisableOff;
  h.mode = h.ini == 0 ? kHostFree : kHostUsenetNA;
}

// Name and port must both match exactly, so port 0 and port 119 are different entries.
int HostDelete(const char* name, int port) {
  int count = 0;
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].name == name && host[n].port == port) {
      TakeOut(n);
      ++count;
    }
  return count;
}

int HostDeleteIps(const char* ips, bool log) {
  int count = 0;
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].ips == ips) {
      if (log || hDsp > 1) print("Host deleted: (%s)(%s)\r\n", host[n].name.c_str(), ips);
      TakeOut(n);
      ++count;
    }
  return count;
}

void DeleteHostFromList(int n) {
  if (n < 1 || n > MAXHOST) return;
  print("DeleteHostFromList: (%d)(%s)\r\n", n, host[n].name.c_str());
  TakeOut(n);
}

// The first pass takes out the entry with the same address and port, and switches off idle and
// gone hosts. Any records it frees can be reused by the search that follows.
int HostAdd(const char* name, const char* ips, int port, const char* groups, int mode) {
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree) continue;
    if (h.ips == ips && h.port == port) {
      // The entry at this address and port is the one being added again:
      // only that one goes, never an unrelated host that shares the name.
      print("HostAdd: Host already in our list. deleting first(%s)\r\n", ips);
      TakeOut(n);
    } else if (h.mode == kHostIdle) {
      print("HostAdd: Deleting idle host(%s)\r\n", h.name.c_str());
      HostOff(n);
    } else if (h.mode == kHostGone) {
      print("HostAdd: Deleting gone host(%s)\r\n", h.name.c_str());
      HostOff(n);
    }
  }
  // The first free record at or below MAXHOST is reused; only when none is free does MAXHOST grow,
  // up to kHostLimit.
  int n = 1;
  while (n <= MAXHOST && host[n].mode != kHostFree) ++n;
  if (n > MAXHOST) {
    if (MAXHOST >= kHostLimit) {
      eprint("! Host Add: Overflow of host-list. More than (%d) hosts are logged in!\r\n", MAXHOST);
      return 1;
    }
    n = ++MAXHOST;
  }
  acthost_new = n;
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
  // Records 1..9 get the digit; later ones get letters, so 10 gives "a" and 12 gives "c".
  h.shortcut = n <= 9 ? std::string(1, char('0' + n)) : std::string(1, char('a' + (n - 10)));
  // A name containing a dot gets priority 5; any other name gets 6.
  h.prio = std::strchr(name, '.') ? 5 : 6;
  last_added = n;
  return 0;
}

int LastHostAdded() { return last_added; }

int CalcActive() {
  for (int f = 0; f <= kFarms; ++f) farmcon[f] = 0;
  int count = 0;
  for (int s = 1; s <= kMaxSlots; ++s) {
    // Cleared for every slot on each call, so a marking left from an earlier call never survives.
    as[s].asFarmIdle = 0;
    if (cs[s].sUse < 1 || (cs[s].sAction != kActionOrder && cs[s].sAction != kActionDownload)) continue;
    int n = cs[s].as_servernumber;
    if (n < 1 || n > MAXHOST) continue;
    int farm = host[n].farm;
    if (farm < 0 || farm > kFarms) farm = 0;
    // Only idle slots of a real farm (1 or higher) are marked; MaxConn closes these when their
    // farm is full.
    if (cs[s].asMode == kAsIdle && farm >= 1) as[s].asFarmIdle = farm;
    ++farmcon[farm];
    ++count;
  }
  return count;
}

// Returns 1 (no new connection) for a bad n or when flag_maxhost connections are already active,
// and 0 when maxcon is 0. For example, maxcon 3 with 2 active in the farm gives 0; with 3 active
// it gives 1.
int MaxConn(int n) {
  if (n < 1 || n > MAXHOST) return 1;
  int active = CalcActive();
  if (flag_maxhost > 0 && active >= flag_maxhost) {
    if (hDsp) print("MaxConn(%d): Enough servers (%d) active.\r\n", n, active);
    return 1;
  }
  const AHOST2& h = host[n];
  if (h.maxcon == 0) return 0;
  int farm = h.farm < 0 || h.farm > kFarms ? 0 : h.farm;
  if (h.maxcon > farmcon[farm]) {
    farmnext[farm] = 0;
    return 0;
  }
  ++farmnext[farm];
  print("MaxConn(%d): Enough servers (%d) in farm (%d) active.\r\n", n, farmcon[farm], farm);
  // Each idle slot of the full farm whose sTimerAct is 2 or more gets sTimerAct 1; farm 0 is
  // excluded by farm >= 1.
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse > 0 && as[s].asFarmIdle == farm && farm >= 1 && cs[s].sTimerAct >= 2) {
      cs[s].sTimerAct = 1;
      print("Farm(%d)-Connection # %d  (%s) closed. Other one used now.\r\n", farm, s, cs[s].asHostName.c_str());
    }
  return 1;
}

int HostKill(int slot, int n) {
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) {
    const char* name = slot >= 1 && slot <= kMaxSlots ? cs[slot].asHostName.c_str() : "";
    eprint("HostKill(%d - %s): Unknown host - no entry found.\r\n", n, name);
    return 1;
  }
  AHOST2& h = host[n];
  // A host marked nokill is only logged and keeps its state; the return is still 0.
  if (h.nokill) {
    eprint("HostKill(): Remove that server manually: [%s]\r\n", h.name.c_str());
    return 0;
  }
  eprint("HostKill(%s): Host no longer accessed: %s\r\n", h.name.c_str(), h.ips.c_str());
  // Replaces all other disable bits with the killed bit.
  h.disable = kDisableKilled;
  if (h.mode == kHostPeer || h.mode == kHostWatch) h.mode = kHostGone;
  if (h.ini > 0) {
    h.ips = "ConnFail";
    // A configured host is also disabled in its multi file, so it stays off after a restart.
    plat::IniWrite(HostFilePath(h.ini), "default", "disable", "1", 0600);
  }
  return 0;
}

void DownloadServerError(int n) {
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return;
  AHOST2& h = host[n];
  // A Usenet server keeps its record as Use-NA with the address "ConnFail". Peers, watched and
  // idle hosts go to Use-NA when they have a multi file, else to gone. Hosts already in a disabled
  // mode keep their mode, but their counters are still cleared below.
  switch (h.mode) {
    case kHostUsenet:
      h.mode = kHostUsenetNA;
      h.ips = "ConnFail";
      break;
    case kHostPeer:
    case kHostWatch:
    case kHostIdle:
      h.mode = h.ini > 0 ? kHostUsenetNA : kHostGone;
      break;
    case kHostGone:
    case kHostUsenetNA:
    case kHostBack:
    case kHostLocked:
      print("Server#%d (%s) was already disabled.\r\n", n, h.name.c_str());
      break;
    default:
      print("DownloadServerError(host#%d): Illegal server mode (%d). Could not disable the server.\r\n", n, h.mode);
      h.mode = h.ini > 0 ? kHostUsenetNA : kHostGone;
  }
  print("DownloadServerError: Disable the server#%d [%s].\r\n", n, h.name.c_str());
  h.timer = 0;
  h.head = h.body = 0;
}

namespace {

// The user's switch outlives a restart: it becomes the host's configured
// "disable" (the value a later flip restores).
void KeepFlip(AHOST2& h) {
  // Only hosts with a multi file are written; disconf becomes 1 when any disable bit is left after
  // the flip.
  if (h.ini < 1) return;
  h.disconf = h.disable ? 1 : 0;
  if (!plat::IniWrite(HostFilePath(h.ini), "default", "disable", h.disconf ? "1" : "0", 0600))
    eprint("Host - Flip on/off: multi%d.ini not written.\r\n", h.ini);
}

// Switching on keeps only the config and killed bits and restores the mode. With disable 3 (off
// and config), the mask leaves 1, so disable is cleared and the result is 1. With disable 2 (off
// only), the mask leaves 0 and the result is 0. Switching off sets the off bit, plus the config
// bit when disconf is set.
int Flip(AHOST2& h) {
  if (h.disable) {
    h.disable &= kDisableConfig | kDisableKilled;
    if (h.mode == kHostUsenetNA) h.mode = kHostUsenet;
    if (h.mode == kHostIdle || h.mode == kHostGone) h.mode = kHostPeer;
    if (h.disable) {
      h.disable = 0;
      return 1;
    }
    return 0;
  }
  h.disable |= kDisableOff;
  if (h.disconf) h.disable |= kDisableConfig;
  h.timer = 0;
  h.head = h.body = 0;
  return 0;
}

}  // namespace

int HostFlip(int n) {
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return 0;
  int rc = Flip(host[n]);
  KeepFlip(host[n]);
  return rc;
}

// volin is divided by 1048576 and compared with ilimit: with ilimit 500, a volin of 524288000
// gives 500.0, which is not below 500, so the limit is reached. An ilimit of 0 or less sets no
// limit. With flag_volstop, every other disable bit is replaced by the config bit.
int VolumeExceeded(int n) {
  if (n < 1 || n > MAXHOST) return 0;
  AHOST2& h = host[n];
  if (h.ilimit <= 0 || h.volin / 1048576.0 < double(h.ilimit)) return 0;
  eprint("Download Volume exceeded for server (%s).\r\n", h.name.c_str());
  if (flag_volstop) {
    eprint("Server (%s) disabled due to volume overflow\r\n", h.name.c_str());
    h.disable = kDisableConfig;
  }
  return 1;
}

void RemoveHostReader(int slot) {
  if (slot < 1 || slot > kMaxSlots) return;
  std::string ips = IpToIps(cs[slot].sIP);
  for (int n = 1; n <= MAXHOST; ++n) {
    if (host[n].mode != kHostReader || host[n].ips != ips) continue;
    // Several connections from one address share one reader entry.
    bool held = false;
    // The entry is held by another in-use slot that is not an upstream connection and either
    // points at record n or comes from the same IP.
    for (int s = 1; s <= kMaxSlots && !held; ++s)
      held = s != slot && cs[s].sUse > 0 && cs[s].sMode != kSlotUpstream && (cs[s].as_servernumber == n || cs[s].sIP == cs[slot].sIP);
    if (held) continue;
    if (cs[slot].as_servernumber == n) cs[slot].as_servernumber = 0;
    TakeOut(n);
  }
}

void HostReaderSlotEnd(int slot, SlotEnd) { RemoveHostReader(slot); }

uint32_t HostServerBit(std::string_view name) {
  for (int n = 1; n <= MAXHOST && n <= kHostLimit; ++n) {
    const AHOST2& h = host[n];
    if (h.mode == kHostFree || h.ini == 0 || h.name.size() != name.size()) continue;
    // Only configured hosts (ini != 0) are matched, case-insensitively. Record n up to 32 gives
    // bit n-1 (n 5 gives 0x10); higher records give 0; no match gives kUnknownServerBit.
    if (::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return n <= 32 ? uint32_t(1) << (n - 1) : 0;
  }
  return kUnknownServerBit;
}
