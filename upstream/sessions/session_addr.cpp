// The address list of each upstream slot (see session_addr.h).
#include "upstream/sessions/session_addr.h"

#include <arpa/inet.h>

#include "conn/slots.h"
#include "core/messages.h"
#include "platform/events.h"

namespace {

// A slot's addresses to try, the one in use, and that one when it is IPv6.
struct SlotAddresses {
  // The numeric texts to try in order, the index of the one in use (equal to the size when the
  // list is empty), and that text again when it is not IPv4, so that "" marks an IPv4 or unknown
  // address.
  std::vector<std::string> addresses;
  size_t current = 0;
  std::string address6;
};
SlotAddresses addr[kSlotArray];

// Slot 0 and numbers past kMaxSlots are ignored by every function below.
bool Valid(int s) { return s >= 1 && s <= kMaxSlots; }

void MakeCurrent(int s) {
  addr[s].address6.clear();
  if (addr[s].current >= addr[s].addresses.size()) return;
  const std::string& a = addr[s].addresses[addr[s].current];
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    cs[s].sIP = v4.s_addr;
  } else {
    cs[s].sIP = 0;
    addr[s].address6 = a;
  }
}

}  // namespace

void AsSetAddresses(int s, std::vector<std::string> list) {
  if (!Valid(s)) return;
  addr[s].addresses = std::move(list);
  addr[s].current = 0;
  MakeCurrent(s);
}

bool AsNextAddress(int s) {
  // The current address stays as it was when no further one exists.
  if (!Valid(s) || addr[s].current + 1 >= addr[s].addresses.size()) return false;
  ++addr[s].current;
  MakeCurrent(s);
  return true;
}

const std::string& AsAddress6(int s) {
  // A static empty string, so the reference returned for an invalid slot stays valid.
  static const std::string kNone;
  return Valid(s) ? addr[s].address6 : kNone;
}

bool IsIpv6Literal(const std::string& name, std::string* address) {
  // Brackets are stripped only when both are present and something lies between them: "[::1]"
  // gives "::1", while "[]" is tried as it stands and fails.
  std::string a = name.size() > 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  *address = a;
  return true;
}

// An IPv6 connect takes no bind address and reports no bind error; only the IPv4 path uses sIP and
// bind_ip.
int AsConnectCurrent(int s, uint16_t port, uint32_t mask, int* err, uint32_t bind_ip, int* bind_err) {
  if (!AsAddress6(s).empty()) {
    if (bind_err) *bind_err = 0;
    return plat::ConnectAsync6(AsAddress6(s), port, kMsgUpstream, mask, err);
  }
  return plat::ConnectAsync(cs[s].sIP, port, kMsgUpstream, mask, err, bind_ip, bind_err);
}
