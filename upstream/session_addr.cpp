// The address list of each upstream slot (see session_addr.h).
#include "upstream/session_addr.h"

#include <arpa/inet.h>

#include "conn/slots.h"
#include "core/messages.h"
#include "platform/events.h"

namespace {

// Per slot: the candidate addresses in order, the index of the one in use, and that one's text
// when it is not IPv4.
std::vector<std::string> addresses[kSlotArray];
size_t current[kSlotArray];
std::string address6[kSlotArray];

bool Valid(int s) { return s >= 1 && s <= kMaxSlots; }

// An IPv4 text goes into sIP; anything else clears sIP and is kept as text for the IPv6 path. Past
// the end of the list only address6 is cleared.
void MakeCurrent(int s) {
  address6[s].clear();
  if (current[s] >= addresses[s].size()) return;
  const std::string& a = addresses[s][current[s]];
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    sIP[s] = v4.s_addr;
  } else {
    sIP[s] = 0;
    address6[s] = a;
  }
}

}  // namespace

void AsSetAddresses(int s, std::vector<std::string> list) {
  if (!Valid(s)) return;
  addresses[s] = std::move(list);
  current[s] = 0;
  MakeCurrent(s);
}

// At the last address it returns false and keeps the current one, so callers stop trying.
bool AsNextAddress(int s) {
  if (!Valid(s) || current[s] + 1 >= addresses[s].size()) return false;
  ++current[s];
  MakeCurrent(s);
  return true;
}

const std::string& AsAddress6(int s) {
  static const std::string kNone;
  return Valid(s) ? address6[s] : kNone;
}

bool IsIpv6Literal(const std::string& name, std::string* address) {
  // Surrounding brackets are stripped first, so "[::1]" and "::1" both pass; address receives the
  // bare form only on success.
  std::string a = name.size() > 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  *address = a;
  return true;
}

int AsConnectCurrent(int s, uint16_t port, uint32_t mask, int* err, uint32_t bind_ip, int* bind_err) {
  // An IPv6 target is connected without a bind address, so bind_err is reported as 0.
  if (!AsAddress6(s).empty()) {
    if (bind_err) *bind_err = 0;
    return plat::ConnectAsync6(AsAddress6(s), port, kMsgUpstream, mask, err);
  }
  return plat::ConnectAsync(sIP[s], port, kMsgUpstream, mask, err, bind_ip, bind_err);
}
