/*
 * Looks up host names and addresses through getaddrinfo and getnameinfo. ResolveName blocks and
 * returns the first IPv4 address it finds. ResolveAsync and ReverseAsync each run their lookup on
 * a detached thread. That thread stores a successful result in a mutex-guarded map keyed by the
 * caller's request value, then posts a message through PostMsg. The receiver of that message must
 * call TakeResolved or TakeReverseName to move the result out, so each result can be taken only
 * once. Failures come back as ResolverError codes.
 */
#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/events.h"

namespace plat {

int ResolveName(const std::string& name, uint32_t* ip) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // errno is passed as well, since getaddrinfo's EAI_SYSTEM leaves its detail there.
  if (rc != 0) return ResolverError(rc, errno);
  // Stays an error when the list holds no IPv4 entry.
  int err = ResolverError(EAI_NONAME);
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      *ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      err = 0;
      break;
    }
  freeaddrinfo(res);
  return err;
}

namespace {

std::mutex resolved_lock;
std::map<uintptr_t, std::vector<std::string>> resolved;

}  // namespace

int ResolveAll(const std::string& name, std::vector<std::string>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return ResolverError(rc, errno);
  // Entries are appended after whatever `addresses` already holds, skipping families other than
  // IPv4 and IPv6 and any text already present. Earlier contents therefore also count for the
  // empty check at the end.
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw =
        a->ai_family == AF_INET    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
        : a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                   : nullptr;
    if (raw && inet_ntop(a->ai_family, raw, text, sizeof text) &&
        std::find(addresses->begin(), addresses->end(), text) == addresses->end())
      addresses->push_back(text);
  }
  freeaddrinfo(res);
  return addresses->empty() ? ResolverError(EAI_NONAME) : 0;
}

std::vector<std::string> TakeResolved(uintptr_t request) {
  std::lock_guard<std::mutex> hold(resolved_lock);
  auto it = resolved.find(request);
  // An unknown or already taken request gives an empty list.
  if (it == resolved.end()) return {};
  std::vector<std::string> list = std::move(it->second);
  resolved.erase(it);
  return list;
}

bool ResolveAsync(const std::string& name, uintptr_t request, uint32_t ok_msg, uint32_t fail_msg) {
  try {
    // Captures are copies because the detached thread outlives the caller's arguments.
    std::thread([name, request, ok_msg, fail_msg] {
      std::vector<std::string> list;
      int err = ResolveAll(name, &list);
      uint32_t ip = 0;
      // The first IPv4 entry becomes the ok message's parameter; with only IPv6 results it is 0.
      for (const std::string& a : list)
        if (in_addr v4{}; inet_pton(AF_INET, a.c_str(), &v4) == 1) {
          ip = v4.s_addr;
          break;
        }
      if (err == 0) {
        std::lock_guard<std::mutex> hold(resolved_lock);
        // Stored before posting, so the receiver finds the list. A later request with the same
        // value replaces an untaken one.
        resolved[request] = list;
      }
      if (err == 0)
        PostMsg(ok_msg, request, intptr_t(ip));
      else
        PostMsg(fail_msg, request, intptr_t(err));
    }).detach();
  } catch (const std::system_error&) {
    // Thread creation failure throws std::system_error; no message is then posted.
    return false;
  }
  return true;
}

namespace {

// Names found by the reverse look-ups, until their receiver takes them.
std::mutex reverse_mutex;
std::map<uintptr_t, std::string> reverse_names;

}  // namespace

bool ReverseAsync(uint32_t ip, uintptr_t request, uint32_t msg) {
  try {
    std::thread([ip, request, msg] {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = ip;
      char name[NI_MAXHOST];
      // NI_NAMEREQD makes an address without a name fail instead of returning its numeric text.
      int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD);
      int err = rc == 0 ? 0 : ResolverError(rc, errno);
      if (err == 0) {
        std::lock_guard<std::mutex> lock(reverse_mutex);
        reverse_names[request] = name;
      }
      // Posted on success and failure alike; the parameter is 0 only when a name was stored.
      PostMsg(msg, request, intptr_t(err));
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::string TakeReverseName(uintptr_t request) {
  std::lock_guard<std::mutex> lock(reverse_mutex);
  auto it = reverse_names.find(request);
  if (it == reverse_names.end()) return {};
  std::string name = std::move(it->second);
  reverse_names.erase(it);
  return name;
}

}  // namespace plat
