// Host-name look-up on a thread of its own: the result comes back as a
// posted message that carries the id of its request, so the receiver can
// drop an answer that no longer belongs to anyone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Looks `name` up (IPv4 and IPv6) on a new thread and posts `ok_msg`
// (wparam = request, lparam = the first IPv4 address in network byte order,
// 0 when there is only IPv6) or `fail_msg` (wparam = request, lparam =
// Winsock-style resolver error). Every address found waits for
// TakeResolved(request). Returns false when no thread could be started
// (nothing is posted then).
bool ResolveAsync(const std::string& name, uintptr_t request, uint32_t ok_msg, uint32_t fail_msg);

// The blocking look-up the thread runs: 0 and `*ip`, or a Winsock-style error.
int ResolveName(const std::string& name, uint32_t* ip);
// Both families, numeric texts ("192.0.2.1", "2001:db8::1") in the order the
// system prefers: 0, or a Winsock-style error.
int ResolveAll(const std::string& name, std::vector<std::string>* addresses);
// The addresses an answered ResolveAsync request found (taken once).
std::vector<std::string> TakeResolved(uintptr_t request);

}  // namespace plat

namespace plat {

// Looks the name of `ip` (network byte order) up on a new thread and posts
// `msg` (wparam = request, lparam = 0 found, else the resolver error); the
// name is then taken once with TakeReverseName. False when no thread could be
// started.
bool ReverseAsync(uint32_t ip, uintptr_t request, uint32_t msg);
std::string TakeReverseName(uintptr_t request);

}  // namespace plat
