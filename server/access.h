// Access control of the NNTP server: the access list "access.dat" (addresses,
// users and peer servers with their permission strings), the lock-out list,
// friends and trolls, the restricted group lists, the permission bits of a
// caller and the address classes (this machine, the LAN, outside).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Permission bits of a caller (sPermission); the upper 16 bits hold the
// number of a restricted group list.
enum : uint32_t {
  kPermApplied = 0x0001,
  kPermRead = 0x0002,
  kPermPost = 0x0004,
  kPermIhave = 0x0008,
  kPermXover = 0x0010,
  kPermGroupList = 0x0020,
  kPermWww = 0x0040,
  kPermNoLog = 0x0080,
  kPermNoPost = 0x0100,
  kPermRestricted = 0x0200,
  kPermAllHead = 0x0400,
  kPermGranted = 0x0800,  // by address or by authentication
  kPermOrder = 0x1000,
  kPermProxy = 0x2000,
  kPermModerate = 0x4000,
};

// Built by AccessPermission from a permission string.
extern uint32_t acc_permission;
extern int acc_nolog;

// Reads access.dat whole into memory; 0 or 1 (error, logged).
int ReadAccessFile();
// 0 refused, 1 granted (permissions applied), 2 authentication required.
int AccessCheckIp(const char* address);
// 1 when a user line accepts the name and password (permissions applied).
int AccessCheckUser(const char* user, const char* password);
// 1 when a peer line names the server (permissions applied).
int AccessCheckOrvalt(const char* server);
void AccessPermission(std::string_view permissions);
// 1 allowed, 0 refused.
int Access(int slot, uint32_t needed);
// 1 when the caller's restricted group list does not hold the group.
int AccessGroupForbidden(int slot, const char* group);
int CheckAccess(int slot, const char* server);
int CheckFriends(int slot, const char* server, int quiet);
int CheckTrolls(int slot, const char* server, int quiet);
// 1 when NoAccess.txt locks the address out; `mask` gets the pattern.
int CheckLockedOut(const char* address, std::string& mask);

// Address classes: 1 or 0.
int CheckLocalIp(uint32_t address);   // this machine or the LAN
int IsThisMachine(uint32_t address);  // the local address or 127.0.0.1
// An IPv6 caller in the LAN: a link-local (fe80::/10) or unique-local
// (fc00::/7) address. (::1 and IPv4-mapped callers are classed by their IPv4
// form, see plat::Accept.)
int Ipv6InLan(const std::string& text);
int IsLocalIp(int slot);
int IsFullSpeed(int slot);
int IsLocalHeader(int slot);
int IsLocalProxy(int slot);
int IsLocalFeed(int slot);
