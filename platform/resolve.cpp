#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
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
  if (rc != 0) return ResolverError(rc, errno);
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

bool ResolveAsync(const std::string& name, uintptr_t request, uint32_t ok_msg, uint32_t fail_msg) {
  try {
    std::thread([name, request, ok_msg, fail_msg] {
      uint32_t ip = 0;
      int err = ResolveName(name, &ip);
      if (err == 0)
        PostMsg(ok_msg, request, intptr_t(ip));
      else
        PostMsg(fail_msg, request, intptr_t(err));
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace plat
