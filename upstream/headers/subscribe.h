// Subscriptions: which groups a provider offers (its group list on file,
// "GrpList-<name>.txt", fetched by the engine's group-list run) and which
// groups a host's header runs fetch (its own list "multi<N>.gtx", used
// while the host's "owngroups" is on).
#pragma once
#include <string>
#include <string_view>
#include <vector>

// One line of a provider's group list: "name high low flag".
struct ListedGroup {
  std::string name;
  long long high = 0, low = 0;
  std::string flag;
  // Articles the provider has at most (its numbers low..high).
  long long Count() const { return high >= low ? high - low + 1 : 0; }
};

// A host that can have a list of its own: a configured host (a "multi"
// file) numbered 1..50.
bool HostHasOwnList(int n);
// The groups of host n's list on file whose names match `pattern` (wildmat,
// empty: all); false when no list was fetched from the host yet.
bool ReadProviderList(int n, std::string_view pattern, std::vector<ListedGroup>& out);
// Fetches host n's group list through the session engine and serves the
// other events until the run ends: 0 a new list is on file, 1 not started
// (host switched off or not usable), 2 the host is busy with another job,
// 3 the run ended without a list (refused, connection lost, time-out).
int FetchProviderList(int n);

// The local groups host n's header runs fetch.
std::vector<std::string> HostFetchedGroups(int n);
// Hosts in service for header runs that have groups to fetch; -1 when no
// host is in service for them at all.
int HostsWithGroups();

struct Subscription {
  int group = 0;             // the local group (0: none)
  bool created = false;      // created by this subscription
  bool refused = false;      // listed, but it could not be created here
  std::vector<int> hosts;    // hosts whose list took it
  std::vector<int> absent;   // hosts whose list on file lacks it
  std::vector<int> failed;   // hosts whose own list could not be written
  std::vector<int> unknown;  // hosts whose group list could not be had
};
// Subscribes `name` on host n (0: on every configured host whose provider
// lists it): the group is created here when a provider lists it, added to
// the host's own list and the host's "owngroups" switched on, so that its
// header runs (download new) fetch it. With `fetch` a host whose list on
// file lacks the group (or that has none) is asked for its list first.
Subscription Subscribe(std::string_view name, int n, bool fetch);
// Adds the local group g to host n's own list and switches the host's
// "owngroups" on; the groups it fetched until then join the list, so none
// is dropped. 0; 1 not a host with a list of its own; 2 a group number the
// per-host table has no room for; 3 the list or the switch not written.
int SubscribeLocal(int n, int g);
// Takes group g out of host n's own list: 0, 1 not a host with a list of
// its own, 2 the group was not in it, 3 the list could not be written.
int Unsubscribe(int n, int g);
