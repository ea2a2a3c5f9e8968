// Address classes: callers on this machine and in the LAN are trusted more
// than callers from outside.
#include <arpa/inet.h>

#include "conn/slots.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "server/access.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first byte lowest

// 0 when no local address is set; IsThisMachine never matches 0.
uint32_t LocalIp() { return local_ips.empty() ? 0 : IpsToIp(local_ips.c_str()); }

bool InLan(uint32_t a) {
  uint32_t net = subnet_ip != 0 ? subnet_ip : LocalIp();
  if (net != 0 && (a & 0xFFFFFF) == (net & 0xFFFFFF)) return true;
  // Checked even when a net is set: any 172.16.x.x or 192.168.x.x address counts as LAN.
  return (a & 0xFFFF) == (172 | (16 << 8)) || (a & 0xFFFF) == (192 | (168 << 8));
}

bool InUse(int slot) { return slot >= 1 && slot <= kMaxSlots; }

bool Ipv6Lan(const std::string& text) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  // fe80::/10 means the first byte is FE and the top two bits of the second are 10.
  bool link_local = a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;  // fe80::/10
  bool unique_local = (a.s6_addr[0] & 0xFE) == 0xFC;                        // fc00::/7
  return link_local || unique_local;
}

// The slot's caller in the LAN, by its IPv4 address or its IPv6 one.
bool SlotInLan(int slot) { return cs[slot].sIP ? InLan(cs[slot].sIP) : Ipv6Lan(cs[slot].sIP6); }

}  // namespace

int IsThisMachine(uint32_t a) { return a == kLoopback || (a != 0 && a == LocalIp()) ? 1 : 0; }

int CheckLocalIp(uint32_t a) { return IsThisMachine(a) || InLan(a) ? 1 : 0; }

int Ipv6InLan(const std::string& text) { return Ipv6Lan(text) ? 1 : 0; }

// Slot numbers outside 1 to kMaxSlots give 0 before cs is indexed.
int IsLocalIp(int slot) { return InUse(slot) ? IsThisMachine(cs[slot].sIP) || SlotInLan(slot) : 0; }

int IsFullSpeed(int slot) {
  if (!InUse(slot)) return 0;
  // The local address is decided by send_local_fullspeed alone; the LAN test applies only to other
  // callers.
  if (IsThisMachine(cs[slot].sIP)) return send_local_fullspeed ? 1 : 0;
  return SlotInLan(slot) && send_lan_fullspeed ? 1 : 0;
}

int IsLocalHeader(int slot) {
  if (!InUse(slot)) return 0;
  // The flag counts only together with kPermApplied, so a caller whose permissions were never
  // applied falls back to the address class.
  if ((cs[slot].sPermission & (kPermApplied | kPermAllHead)) == (kPermApplied | kPermAllHead)) return 1;
  if (IsThisMachine(cs[slot].sIP)) return flag_all_headers ? 1 : 0;
  return SlotInLan(slot) && flag_lan_headers ? 1 : 0;
}

int IsLocalProxy(int slot) {
  if (!InUse(slot)) return 0;
  if ((cs[slot].sPermission & (kPermApplied | kPermProxy)) == (kPermApplied | kPermProxy)) return 1;
  if (IsThisMachine(cs[slot].sIP)) return flag_loc_proxy ? 1 : 0;
  return SlotInLan(slot) && flag_lan_proxy ? 1 : 0;
}

int IsLocalFeed(int slot) {
  if (!InUse(slot) || feed_local_fullspeed == 0) return 0;
  // 1 speeds feeds from this machine only, 2 also those from the LAN.
  if (IsThisMachine(cs[slot].sIP)) return feed_local_fullspeed == 1 || feed_local_fullspeed == 2 ? 1 : 0;
  return SlotInLan(slot) && feed_local_fullspeed == 2 ? 1 : 0;
}
