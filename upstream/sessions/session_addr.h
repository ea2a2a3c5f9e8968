// The addresses of an upstream connection: a host name can give several, of
// both families, and the connect tries each in turn. An IPv4 address is held
// in the slot's sIP as before; an IPv6 one beside it here (sIP is 0 then).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Sets the slot's addresses (numeric texts) and makes the first one current.
void AsSetAddresses(int s, std::vector<std::string> list);
// Makes the next address current; false when none is left.
bool AsNextAddress(int s);
// The slot's current IPv6 address, "" when it is IPv4 (or not known).
const std::string& AsAddress6(int s);
// "::1" or "[::1]": true, with the address without brackets in `*address`.
bool IsIpv6Literal(const std::string& name, std::string* address);
// Starts the non-blocking connect to the slot's current address.
int AsConnectCurrent(int s, uint16_t port, uint32_t mask, int* err, uint32_t bind_ip, int* bind_err);
