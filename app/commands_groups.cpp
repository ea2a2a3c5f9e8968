// Operator commands that choose the groups: what a provider offers, and the
// groups each host fetches (subscribe, unsubscribe, a host's own list).
#include "app/commands.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "store/groups.h"
#include "upstream/headers/subscribe.h"
#include "upstream/sessions/hosts.h"

namespace {

// Joins host numbers as "#3, #7" for the replies; an empty vector gives an empty string.
std::string HostList(const std::vector<int>& hosts) {
  std::string out;
  for (int n : hosts) out += (out.empty() ? "#" : ", #") + std::to_string(n);
  return out;
}

// An rc of 0 means the list was fetched, and nothing is replied; 1 to 3 pick the reason text from
// kWhy by index.
void ReportFetch(int n, int rc) {
  static const char* const kWhy[] = {"", "host switched off or not usable", "host busy with another job",
                                     "the host gave no list (see the log)"};
  if (rc != 0) CommandReply("Group list of host #%d not fetched: %s.", n, kWhy[rc]);
}

// The result of a subscription, one line per outcome.
void ReportSubscription(const std::string& group, const Subscription& r) {
  // A refused group ends the report here, so none of the per-host lines follow.
  if (r.refused) {
    CommandReply(
        "%s cannot be created here (not a group name of small letters, digits and dots, or the group "
        "table is full).",
        group.c_str());
    return;
  }
  // The outcome lists are not exclusive: a group can be subscribed on some hosts and absent or
  // unknown on others, so several of these lines can go.
  if (!r.hosts.empty())
    CommandReply("Subscribed %s on host %s%s: download new fetches it.", group.c_str(), HostList(r.hosts).c_str(),
                 r.created ? " (group created)" : "");
  if (!r.absent.empty()) CommandReply("Not offered by host %s: %s.", HostList(r.absent).c_str(), group.c_str());
  if (!r.unknown.empty()) CommandReply("No group list of host %s: try groups HOST first.", HostList(r.unknown).c_str());
  if (!r.failed.empty()) CommandReply("The group list of host %s could not be written.", HostList(r.failed).c_str());
  // The closing line has two cases. With every list empty, no host qualified. With only absent
  // filled, nothing was subscribed: absent {2} gives "Not offered by host #2: g." then "g not
  // subscribed."
  if (r.hosts.empty() && r.absent.empty() && r.unknown.empty() && r.failed.empty())
    CommandReply("No host with a multi file to subscribe %s on.", group.c_str());
  else if (r.hosts.empty() && !r.absent.empty() && r.unknown.empty() && r.failed.empty())
    CommandReply("%s not subscribed.", group.c_str());
}

}  // namespace

void CmdGroups(const std::string& args) {
  const char* usage = "Usage: groups HOST [PATTERN] [--fetch]: the groups the provider offers (wildmat PATTERN)";
  std::istringstream in(args);
  std::string word, pattern;
  bool fetch = false;
  in >> word;
  // The first word is the host. After it, --fetch may stand anywhere, and any other word becomes
  // the pattern, with the last one winning. "3 alt.* --fetch" gives pattern alt.* with a fetch.
  for (std::string w; in >> w;) {
    if (w == "--fetch")
      fetch = true;
    else
      pattern = w;
  }
  int n = HostArg(word, usage);
  if (!n) return;
  std::vector<ListedGroup> listed;
  // The stored list is used unless a fetch is asked for or the list cannot be read. After
  // fetching, a second failed read ends the command; ReportFetch has named the reason when rc was
  // not 0.
  if (fetch || !ReadProviderList(n, pattern, listed)) {
    CommandReply("Fetching the group list of host #%d (%s)...", n, host[n].name.c_str());
    int rc = FetchProviderList(n);
    ReportFetch(n, rc);
    if (!ReadProviderList(n, pattern, listed)) return;
  }
  std::string out;
  for (const ListedGroup& g : listed) {
    int local = GetGroupNumber(g.name);
    // The bounds checks come before the host_grp index, so a group or host beyond the table only
    // loses the subscribed mark.
    bool subscribed =
        host[n].owngroups && local > 0 && local < kHostGroupCols && n <= kHostGroupRows && host_grp[n][local];
    out += "  " + g.name + " " + std::to_string(g.Count()) + " articles (" + std::to_string(g.low) + "-" +
           std::to_string(g.high) + ")" + (subscribed ? " subscribed" : "") + "\r\n";
  }
  CommandReplyText(out);
  CommandReply("%zu groups of host #%d (%s)%s%s.", listed.size(), n, host[n].name.c_str(),
               pattern.empty() ? "" : " matching ", pattern.c_str());
}

void CmdSubscribe(const std::string& args) {
  const char* usage = "Usage: subscribe GROUP [HOST]";
  std::istringstream in(args);
  std::string group, word;
  in >> group >> word;
  if (group.empty()) {
    CommandReply("%s", usage);
    return;
  }
  int n = 0;
  // The assignment sits inside the condition. A HOST word that HostArg rejects ends the command,
  // and HostArg has already replied the usage. Without a HOST word, n stays 0 and goes to
  // Subscribe as is.
  if (!word.empty() && !(n = HostArg(word, usage))) return;
  if (n && !HostHasOwnList(n)) {
    CommandReply("Host #%d has no multi file of its own (1..%d): no group list.", n, kHostGroupRows);
    return;
  }
  ReportSubscription(group, Subscribe(group, n, true));
}

void CmdUnsubscribe(const std::string& args) {
  const char* usage = "Usage: unsubscribe GROUP [HOST]";
  std::istringstream in(args);
  std::string group, word;
  in >> group >> word;
  int n = 0;
  // An empty group gets the usage here; a bad host word returns quietly because HostArg already
  // replied.
  if (group.empty() || (!word.empty() && !(n = HostArg(word, usage)))) {
    if (group.empty()) CommandReply("%s", usage);
    return;
  }
  int g = GetGroupNumber(group);
  std::vector<int> done;
  // With n at 0, every host up to the smaller of MAXHOST and kHostGroupRows is tried; otherwise
  // only host n is. A 0 from Unsubscribe counts as done, so removal on hosts 2 and 5 replies "#2,
  // #5".
  for (int k = 1; k <= MAXHOST && k <= kHostGroupRows; ++k)
    if ((n == 0 || k == n) && Unsubscribe(k, g) == 0) done.push_back(k);
  if (done.empty())
    CommandReply("%s is in no host's own list%s.", group.c_str(),
                 n ? (" (host #" + std::to_string(n) + ")").c_str() : "");
  else
    CommandReply("Unsubscribed %s on host %s.", group.c_str(), HostList(done).c_str());
}

// The groups a host with its own group list serves: listed, added (as
// subscribe does), removed.
void CmdHostGroups(const std::string& args) {
  const char* usage = "Usage: hostgroups HOST [add|del GROUP ...] (a host of a multi file, 1..50)";
  std::istringstream in(args);
  std::string word, verb;
  in >> word >> verb;
  int n = HostArg(word, usage);
  if (!n) return;
  if (!HostHasOwnList(n)) {
    CommandReply("Host #%d has no multi file of its own: no group list.", n);
    return;
  }
  // Without a verb, the host's groups are listed one reply each, with a note when owngroups is
  // off.
  if (verb.empty()) {
    CommandReply("Groups of host #%d (%s)%s:", n, host[n].name.c_str(),
                 host[n].owngroups ? "" : " (owngroups off: it fetches every Usenet group)");
    for (int g = 1; g < kHostGroupCols && g <= group_anz; ++g)
      if (host_grp[n][g]) CommandReply("%s", grp[g].grp_name.c_str());
    return;
  }
  if (verb != "add" && verb != "del") {
    CommandReply("%s", usage);
    return;
  }
  int changed = 0;
  for (std::string g; in >> g;) {
    int gn = GetGroupNumber(g);
    // Unsubscribe codes: 0 removed, 3 the list could not be written, any other not in the list.
    if (verb == "del") {
      int rc = Unsubscribe(n, gn);
      if (rc == 0)
        ++changed;
      else if (rc == 3)
        CommandReply("Group list of host #%d could not be written.", n);
      else
        CommandReply("Not in the list (%s) - skipped.", g.c_str());
      continue;
    }
    // A local group joins the list as it is; another one the provider lists
    // is created first, as subscribe does.
    if (gn > 0) {
      // SubscribeLocal codes: 0 added, 2 no place in the table, any other a write failure.
      int rc = SubscribeLocal(n, gn);
      if (rc == 0)
        ++changed;
      else if (rc == 2)
        CommandReply("Group (%s) has no place in a host's list - skipped.", g.c_str());
      else
        CommandReply("Group list of host #%d could not be written.", n);
      continue;
    }
    // The group goes through Subscribe for host n. It counts once as changed when any host took
    // it; otherwise the full outcome report tells why.
    Subscription r = Subscribe(g, n, true);
    if (!r.hosts.empty())
      ++changed;
    else
      ReportSubscription(g, r);
  }
  // The count line goes even when no group word followed the verb, and then it reports 0.
  CommandReply("Host #%d: %d groups %s.", n, changed, verb == "add" ? "added" : "removed");
}
