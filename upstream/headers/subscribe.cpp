// Subscriptions: the provider's group list on file and the hosts' own lists.
#include "upstream/headers/subscribe.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "store/groups.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace {

// Longest wait for a group-list run: a full list of a large provider takes
// a while, a dead one is ended by the engine's own time-outs long before.
constexpr long kListWait = 900;

// A host counts as configured when its number is in range, its record is in use and it was loaded
// from a "multi" file (ini of 1 or more). A host added at run time without a file has ini 0 and is
// left out.
bool Configured(int n) { return n >= 1 && n <= MAXHOST && host[n].mode != kHostFree && host[n].ini >= 1; }

// Splits on single spaces or tabs, skipping empty fields, and needs at least name, high and low.
// Both numbers must be whole decimal fields: "misc.test 120 7 y" gives high 120, low 7 and flag
// "y", while "misc.test 12x 7" is refused because strtoll stops at the x. A fourth field is the
// flag, and any further fields are ignored.
bool ParseListLine(std::string_view line, ListedGroup& g) {
  std::vector<std::string_view> f;
  while (!line.empty()) {
    size_t sp = line.find_first_of(" \t");
    if (sp != 0) f.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (f.size() < 3) return false;
  // A name with control characters is no group name (and is never shown).
  for (unsigned char c : f[0])
    if (c < 0x20 || c == 0x7f) return false;
  char* end = nullptr;
  std::string high(f[1]), low(f[2]);
  g.high = std::strtoll(high.c_str(), &end, 10);
  if (*end) return false;
  g.low = std::strtoll(low.c_str(), &end, 10);
  if (*end) return false;
  g.name.assign(f[0]);
  g.flag = f.size() > 3 ? std::string(f[3]) : "";
  return true;
}

// Rereads and parses the whole list on file on every call; false both when no list is on file and
// when the list lacks the name.
bool Lists(int n, std::string_view name) {
  std::vector<ListedGroup> found;
  // The name is matched as it is: a list line is never a pattern here.
  if (!ReadProviderList(n, {}, found)) return false;
  return std::any_of(found.begin(), found.end(), [&](const ListedGroup& g) { return g.name == name; });
}

// Only tells whether a list file exists, not whether it can be read or parsed.
bool HasList(int n) { return plat::FileExists(GroupListPath(host[n].name)); }

// An existing group is reused and keeps its number; 0 when the name is refused or adding fails.
// When the auto-create template group exists, the new group is made through it; otherwise it is
// added plainly and looked up again by name.
int CreateGroup(const std::string& name) {
  if (int g = GetGroupNumber(name)) return g;
  if (!CreatableGroupName(name)) {
    print("Subscribe: (%s) cannot be the name of a group here.\r\n", name.c_str());
    return 0;
  }
  if (GetGroupNumber(kAutoCreateTemplate)) return GroupAutoCreate(name);
  if (AddNewGroup(name.c_str(), 1, 0, 0) != 0) return 0;
  return GetGroupNumber(name);
}

}  // namespace

// Also needs a number within the rows of the per-host group table, since the own list lives in
// host_grp.
bool HostHasOwnList(int n) { return Configured(n) && n <= kHostGroupRows; }

// out is cleared first, so it is empty on false; lines that fail to parse are skipped rather than
// ending the read.
bool ReadProviderList(int n, std::string_view pattern, std::vector<ListedGroup>& out) {
  out.clear();
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return false;
  std::string path = GroupListPath(host[n].name), text;
  if (path.empty() || !plat::ReadFile(path, text)) return false;
  for (const std::string& line : plat::SplitLines(text)) {
    ListedGroup g;
    if (ParseListLine(line, g) && (pattern.empty() || plat::WildMatch(pattern, g.name))) out.push_back(std::move(g));
  }
  return true;
}

int SubscribeLocal(int n, int g) {
  if (!HostHasOwnList(n)) return 1;
  if (g < 1 || g >= kHostGroupCols) {
    print("Group #%d cannot enter a host's own list (groups 1..%d only).\r\n", g, kHostGroupCols - 1);
    return 2;
  }
  AHOST2& h = host[n];
  // On the first subscription the list is seeded with every local group the host fetched so far,
  // so switching owngroups on does not narrow its header runs. The list is saved before the switch
  // is written, so a failed save returns 3 with h.owngroups still 0.
  if (!h.owngroups) {
    for (const std::string& name : HostFetchedGroups(n))
      if (int k = GetGroupNumber(name); k >= 1 && k < kHostGroupCols) host_grp[n][k] = 1;
    host_grp[n][g] = 1;
    if (SaveHostGroups(n) != 0) return 3;
    if (!plat::IniWrite(HostFilePath(h.ini), "default", "owngroups", "1", 0600)) return 3;
    h.owngroups = 1;
    print("Host #%d (%s) fetches the groups of its own list now.\r\n", n, h.name.c_str());
    return 0;
  }
  host_grp[n][g] = 1;
  return SaveHostGroups(n) == 0 ? 0 : 3;
}

int FetchProviderList(int n) {
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return 1;
  // Success is judged by the count of fetched lists rising, not by the run merely ending.
  const long before = host[n].lists_fetched;
  // HeaderRun's 2 (busy) is passed on; any other failure to start becomes 1.
  int rc = HeaderRun(n, "", int(kJobHeaders) | int(kJobGroupList));
  if (rc != 0) return rc == 2 ? 2 : 1;
  // The run goes through the engine (connect, login, LIST) while this
  // command waits; every other event is served meanwhile.
  const std::time_t end = std::time(nullptr) + kListWait;
  while (HostBusy(n) && !window_exitflag && std::time(nullptr) < end) Pump(200);
  // Ending by time-out or by the exit flag still returns 0 if the count rose in the meantime, else
  // 3.
  return host[n].lists_fetched > before ? 0 : 3;
}

std::vector<std::string> HostFetchedGroups(int n) {
  std::vector<std::string> out;
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return out;
  // Any mode other than the two Usenet modes and the root is treated as a peer when choosing the
  // group source.
  bool peer = host[n].mode != kHostUsenet && host[n].mode != kHostUsenetNA && host[n].mode != kHostRoot;
  for (std::string& name : HeaderGroups(HostGroupSource(n, peer), 0))
    if (GetGroupNumber(name)) out.push_back(std::move(name));
  return out;
}

// A host is in service when it is a Usenet server (reachable or not), peer or watch, with neither
// disable nor nohead set. With three such hosts, two of them having groups, the result is 2; with
// none it is -1.
int HostsWithGroups() {
  int count = 0, hosts = 0;
  for (int n = 1; n <= MAXHOST; ++n) {
    const AHOST2& h = host[n];
    bool runs = h.mode == kHostUsenet || h.mode == kHostUsenetNA || h.mode == kHostPeer || h.mode == kHostWatch;
    if (!runs || h.disable || h.nohead) continue;
    ++hosts;
    if (!HostFetchedGroups(n).empty()) ++count;
  }
  return hosts ? count : -1;
}

Subscription Subscribe(std::string_view name, int n, bool fetch) {
  Subscription r;
  std::vector<int> candidates;
  // With n of 0 every host with an own list is a candidate; a given n without an own list leaves
  // the result empty.
  for (int k = 1; k <= MAXHOST && k <= kHostGroupRows; ++k)
    if ((n == 0 || k == n) && HostHasOwnList(k)) candidates.push_back(k);
  std::vector<int> listing;
  for (int k : candidates) {
    bool listed = Lists(k, name);
    // A disabled host is never asked for a fresh list and is judged by the list it has on file.
    if (!listed && fetch && !host[k].disable) {
      int rc = FetchProviderList(k);
      // A failed fetch still falls back to an older list on file when one exists.
      if (rc != 0 && !HasList(k)) {
        r.unknown.push_back(k);
        continue;
      }
      listed = Lists(k, name);
    }
    // Each candidate ends up in exactly one of listing, absent and unknown.
    if (listed)
      listing.push_back(k);
    else if (HasList(k))
      r.absent.push_back(k);
    else
      r.unknown.push_back(k);
  }
  // When no provider lists the name, nothing is created and the result has group 0.
  if (listing.empty()) return r;
  const std::string group(name);
  // created is decided before CreateGroup, which reuses an existing group, and is cleared again
  // when creation is refused.
  r.created = GetGroupNumber(group) == 0;
  r.group = CreateGroup(group);
  if (!r.group) {
    r.created = false;
    r.refused = true;
    return r;
  }
  // A failure on one host undoes neither the group creation nor the subscriptions already made on
  // other hosts.
  for (int k : listing) {
    if (SubscribeLocal(k, r.group) == 0) {
      r.hosts.push_back(k);
      print("Subscribed (%s) on host #%d (%s).\r\n", group.c_str(), k, host[k].name.c_str());
    } else {
      r.failed.push_back(k);
    }
  }
  return r;
}

int Unsubscribe(int n, int g) {
  if (!HostHasOwnList(n)) return 1;
  // A group beyond the table's columns can never be in the list, so it reports 2 like an absent
  // one.
  if (g < 1 || g >= kHostGroupCols || !host_grp[n][g]) return 2;
  host_grp[n][g] = 0;
  if (SaveHostGroups(n) != 0) return 3;
  print("Unsubscribed (%s) on host #%d (%s).\r\n", grp[g].grp_name.c_str(), n, host[n].name.c_str());
  return 0;
}
