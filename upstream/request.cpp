/*
 * Handles the socket messages of the outgoing connect request. Messages on kMsgRequest count only
 * for the socket in ConSocket and set connect_status. Once connected, the socket is re-registered
 * under kMsgRequest2 for the close event only, and those later messages are merely logged.
 */
#include "upstream/request.h"

#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "platform/events.h"

// 0 while pending, 1 connected, 2 failed.
int connect_status = 0;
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

void RequestMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  int sock = int(wparam);
  int err = plat::ErrorOf(lparam);
  uint32_t ev = plat::EventOf(lparam);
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
  // An aborted connection is the normal end and is not logged as an error.
  if (err && err != plat::kConnAborted)
    eprint("Socket Disconnected (WSAGETSELECTERROR): $%lx (%ld)!\r\n", long(err), long(err));
  else if (!err && sDsp)
    print("-> Message from DisConnect (%d) coming in %s", sock, EventName(ev));
}
