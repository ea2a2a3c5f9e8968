/*
 * Opens one outgoing TCP connection at a time and waits for it without blocking the event thread.
 * RequestOpen splits an optional ":port" off the name, resolves it through ResolveServing, starts
 * a non-blocking connect and pumps events until RequestMessage sets connect_status. Resolver
 * answers reach the waiting loop through the lookups map, and connect outcomes through
 * connect_status and ConSocket. Because ConSocket holds a single socket, RequestOpen is not meant
 * to be re-entered while a connect is pending. RequestClose shuts a socket down and closes it.
 */
#include "upstream/sessions/request.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/log.h"
#include "core/messages.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/events.h"
#include "platform/resolve.h"

// 0 while a connect is pending, 1 when it succeeded, 2 when it failed; RequestOpen waits for it to
// leave 0.
int connect_status = 0;
// The socket RequestOpen is connecting, or -1; connect messages for any other socket are ignored.
int ConSocket = -1;

namespace {

const char* EventName(uint32_t ev) {
  switch (ev) {
    case plat::kRead:
      return "(FD_READ)";
    case plat::kWrite:
      return "(FD_WRITE)";
    case plat::kClose:
      return "(FD_CLOSE)";
    case plat::kConnect:
      return "(FD_CONNECT)";
    case plat::kAccept:
      return "(FD_ACCEPT)";
  }
  return "";
}

}  // namespace

namespace {

// Look-ups waiting for their answer, by request number; an answer whose
// asker gave up finds no entry and is dropped.
struct Lookup {
  bool done = false;
  int err = 0;
  uint32_t ip = 0;
};
// Keys come from lookup_serial, which is pre-incremented, so the first request is 1.
std::map<uintptr_t, Lookup> lookups;
uintptr_t lookup_serial = 0;

void LookupAnswer(uint32_t msg, uintptr_t request, intptr_t lparam) {
  plat::TakeResolved(request);  // the first IPv4 address comes in lparam
  auto it = lookups.find(request);
  if (it == lookups.end()) return;
  it->second.done = true;
  // The first reply message carries the IPv4 address in lparam; the other carries an error code.
  if (msg == kMsgRequestResolve)
    it->second.ip = uint32_t(lparam);
  else
    it->second.err = int(lparam);
}

// Looks `host` up on the resolver thread while the event thread serves
// events: a slow name server holds this request only. 0 and *ip, or an error.
int ResolveServing(const std::string& host, uint32_t* ip) {
  const uintptr_t request = ++lookup_serial;
  lookups[request] = Lookup{};
  if (!plat::ResolveAsync(host, request, kMsgRequestResolve, kMsgRequestResolve2)) {
    lookups.erase(request);
    return plat::ResolverError(EAI_SYSTEM, EAGAIN);
  }
  while (!lookups[request].done && !window_exitflag && stop_sucking != 2) Pump(10);
  Lookup got = lookups[request];
  lookups.erase(request);
  if (!got.done) return plat::ResolverError(EAI_SYSTEM, EINTR);
  if (got.err) return got.err;
  if (got.ip == 0) return plat::ResolverError(EAI_NONAME);  // IPv6 only: this connection is IPv4
  *ip = got.ip;
  return 0;
}

}  // namespace

void RequestMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == kMsgRequestResolve || msg == kMsgRequestResolve2) {
    LookupAnswer(msg, wparam, lparam);
    return;
  }
  int sock = int(wparam);
  int err = plat::ErrorOf(lparam);
  uint32_t ev = plat::EventOf(lparam);
  // On the connect socket, an error or a completed connect sets connect_status; the socket is then
  // re-registered for close events only, on kMsgRequest2.
  if (msg == kMsgRequest) {
    if (sock != ConSocket) return;
    if (err) {
      eprint("ErrorMsg from ConnectSocket (WSAGETSELECTERROR): $%lx (%ld)!\r\n", long(err), long(err));
      connect_status = 2;
      return;
    }
    if (sDsp) print("-> Message from Connect (%d) coming in %s", sock, EventName(ev));
    if (ev != plat::kConnect) return;
    connect_status = 1;
    if (aDsp) print("ConnectHost is ok.\r\n");
    if (int e = plat::Watch(sock, kMsgRequest2, plat::kClose); e != 0) {
      eprint("RequestConnect: WSAAsyncSelect-OFF failed (%ld)!\r\n", long(e));
      connect_status = 2;
    }
    return;
  }
  // Close messages on kMsgRequest2: an aborted connection is not logged as an error.
  if (err && err != plat::kConnAborted)
    eprint("Socket Disconnected (WSAGETSELECTERROR): $%lx (%ld)!\r\n", long(err), long(err));
  else if (!err && sDsp)
    print("-> Message from DisConnect (%d) coming in %s", sock, EventName(ev));
}

namespace {

// Always returns 2. It closes fd when one is given and clears ConSocket when it named that socket.
int OpenFailed(const char* step, int code, int fd) {
  eprint("Fatal Error in Request-Open (%s)[code:%d]\r\n", step, code);
  if (fd >= 0) plat::CloseSocket(fd);
  if (ConSocket == fd) ConSocket = -1;
  return 2;
}

}  // namespace

// Returns 0 with *sock set, or 2 with *sock -1. A ":port" in the name overrides the port argument:
// "host:563" connects to 563. Port 0 falls back to portNntp.
int RequestOpen(const char* name, int port, int* sock) {
  *sock = -1;
  if (stop_sucking == 2) {
    eprint("RequestOpen():  HALT!  already active !\r\n");
    return OpenFailed("Halted by UserRequest", 0, -1);
  }
  std::string host = name ? name : "";
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    port = std::atoi(host.c_str() + colon + 1);
    host.erase(colon);
  }
  if (port == 0) {
    port = int(portNntp);
    print("RequestOpen: port was zero, using default (%d)\r\n", port);
  }
  uint32_t ip = 0;
  if (int e = ResolveServing(host, &ip); e != 0) {
    eprint("Resolving hostname (%s) failed (#%d)!\r\n", host.c_str(), e);
    return OpenFailed("Resolving address", e, -1);
  }
  uint32_t bind_ip = 0;
  if (bind_nntp[0] && std::strcmp(bind_nntp, "0.0.0.0") != 0) bind_ip = IpsToIp(bind_nntp);
  int err = 0, bind_err = 0;
  connect_status = 0;
  int fd = plat::ConnectAsync(ip, uint16_t(port), kMsgRequest, plat::kConnect | plat::kClose, &err, bind_ip, &bind_err);
  if (bind_err) print("RequestOpen(): bind to local address (%s) failed. Code: %d\r\n", bind_nntp, bind_err);
  if (fd < 0) return OpenFailed("Create Socket", err, -1);
  ConSocket = fd;
  while (connect_status == 0 && !window_exitflag && stop_sucking != 2) Pump(10);
  if (connect_status != 1) {
    eprint("Connection failed (%s - %d) [errcode=%d]!\r\n", host.c_str(), port, connect_status);
    return OpenFailed(stop_sucking == 2 ? "Halted by UserRequest" : "Connect to Host", connect_status, fd);
  }
  // Cleared on success, so later kMsgRequest messages for this socket are ignored.
  ConSocket = -1;
  *sock = fd;
  return 0;
}

// Returns 1 only when shutdown fails; a failed close is logged but still gives 0.
int RequestClose(int sock) {
  int rc = 0;
  if (int e = plat::Shutdown(sock, true); e != 0) {
    eprint("Error in shutdown: %ld\r\n", long(e));
    rc = 1;
  }
  if (plat::CloseSocket(sock) != 0) eprint("Error in closing socket\r\n");
  return rc;
}
