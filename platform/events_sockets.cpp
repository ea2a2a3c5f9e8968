// Socket operations that keep the notification rules of the queue (each one
// tells events.cpp what it did), and the errno to Winsock number mapping.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/events.h"
#include "platform/events_internal.h"

namespace plat {
namespace {

// Every error out-parameter in this file is optional; a null pointer is simply skipped.
void SetErr(int* err, int value) {
  if (err) *err = value;
}

// `ip` is already in network byte order and is stored as it is; only the port is converted.
// ConnectAsync passes port 0 when binding, which lets the system choose the local port.
sockaddr_in Address(uint32_t ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = ip;
  return sa;
}

}  // namespace

int Recv(int fd, void* buf, size_t len, int* err) {
  ssize_t n = recv(fd, buf, len, 0);
  // The errno is captured at once, before the queue hook or WsaError can change it, and is put
  // back on return. On success it is 0, so a successful Recv also leaves errno at 0.
  int e = n < 0 ? errno : 0;
  // Telling the queue that recv() was called is what re-arms the one-shot read notification.
  // Without this call the socket would get no further read events.
  detail::ReadDone(fd, e);
  SetErr(err, WsaError(e));
  errno = e;
  return int(n);
}

int Send(int fd, const void* buf, size_t len, int* err) {
  // MSG_NOSIGNAL makes a send to a peer that has gone away fail with EPIPE (reported as 10054)
  // instead of raising SIGPIPE.
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
  int e = n < 0 ? errno : 0;
  // WriteDone sees a would-block errno here and arms one write notification for the socket.
  detail::WriteDone(fd, e);
  SetErr(err, WsaError(e));
  errno = e;
  return int(n);
}

int SendV(int fd, const void* a, size_t alen, const void* b, size_t blen, int* err) {
  iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
  msghdr mh{};
  mh.msg_iov = iov;
  // With an empty second buffer only the first is handed to sendmsg. The return value counts bytes
  // from both buffers in order and may be a partial count.
  mh.msg_iovlen = blen ? 2 : 1;
  ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
  int e = n < 0 ? errno : 0;
  detail::WriteDone(fd, e);
  SetErr(err, WsaError(e));
  errno = e;
  return int(n);
}

int SendFile(int fd, int in_fd, int64_t* offset, size_t count, int* err) {
  off_t off = off_t(*offset);
  ssize_t n = sendfile(fd, in_fd, &off, count);
  int e = n < 0 ? errno : 0;
  // The caller's offset moves only when bytes were sent. On an error or a zero return it keeps its
  // old value.
  if (n > 0) *offset = int64_t(off);
  detail::WriteDone(fd, e);
  SetErr(err, WsaError(e));
  errno = e;
  return int(n);
}

int Accept(int listen_fd, uint32_t* peer_ip, uint16_t* peer_port, int* err, std::string* peer_text) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int e = fd < 0 ? errno : 0;
  // The listener's accept notification is re-armed whether accept4 succeeded or not, so each
  // pending caller still gets its own event.
  detail::AcceptDone(listen_fd);
  // The new descriptor gets a new generation, so events still queued for an earlier socket with
  // the same number are dropped.
  if (fd >= 0) detail::SocketOpened(fd);
  uint32_t ip = 0;
  uint16_t port = 0;
  if (fd >= 0 && ss.ss_family == AF_INET) {
    // Replies often end in a small last piece (the terminating line): without
    // this it waits for the reader's delayed acknowledgement, about 40 ms.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ip = sa->sin_addr.s_addr;
    port = ntohs(sa->sin_port);
  }
  std::string text;
  if (fd >= 0 && ss.ss_family == AF_INET6) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(sa->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      std::memcpy(&ip, sa->sin6_addr.s6_addr + 12, 4);
    } else {
      char b[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &sa->sin6_addr, b, sizeof b);
      text = b;
      // Only ::1 gets a numeric IPv4 value (loopback); any other native IPv6 caller leaves `ip` at
      // 0 and is known only by its text.
      if (IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr)) ip = htonl(INADDR_LOOPBACK);
    }
  }
  if (peer_text) {
    char b[INET_ADDRSTRLEN] = "";
    // Dotted text is made only for a non-zero `ip`. A failed accept, or a family other than IPv4
    // or IPv6, gives empty text.
    if (text.empty() && ip) inet_ntop(AF_INET, &ip, b, sizeof b);
    *peer_text = text.empty() ? std::string(b) : text;
  }
  // The outputs are written even when accept failed, as address 0 and port 0.
  if (peer_ip) *peer_ip = ip;
  if (peer_port) *peer_port = port;
  SetErr(err, WsaError(e));
  errno = e;
  return fd;
}

namespace {

// The connect of a socket made by ConnectAsync or ConnectAsync6.
int StartConnect(int fd, const sockaddr* sa, socklen_t len, uint32_t msg, uint32_t mask, int* err) {
  // The generation is recorded before connect() runs, and the socket is marked as connecting. This
  // lets the later completion be reported as kConnect.
  detail::SocketOpened(fd);
  detail::SocketConnecting(fd);
  int e = connect(fd, sa, len) == 0 ? 0 : errno;
  // The result of an attempt that ended at once is still reported as an event,
  // as for one that ends later.
  bool result_now = e == ECONNREFUSED || e == ETIMEDOUT || e == EHOSTUNREACH || e == ENETUNREACH;
  if (e != 0 && e != EINPROGRESS && !result_now) {
    CloseSocket(fd);
    SetErr(err, WsaError(e));
    errno = e;
    return -1;
  }
  // Watch already returns a Winsock-style number, so `rc` is passed on as it is, without WsaError.
  if (int rc = Watch(fd, msg, mask); rc != 0) {
    CloseSocket(fd);
    SetErr(err, rc);
    return -1;
  }
  // The failure is queued only after Watch has given the socket its message number. For example,
  // ECONNREFUSED becomes kConnect carrying error 10061.
  if (result_now) detail::SocketConnectFailed(fd, e);
  // An EINPROGRESS or immediately failed attempt still reports 0 here; the outcome comes later as
  // an event.
  SetErr(err, 0);
  return fd;
}

// No generation is recorded here; StartConnect does that before connecting.
int NewStreamSocket(int family, int* err) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetErr(err, WsaError(errno));
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int ConnectAsync(uint32_t ip, uint16_t port, uint32_t msg, uint32_t mask, int* err, uint32_t bind_ip, int* bind_err) {
  // Cleared first, so it reads 0 when no bind was asked for or when socket creation fails.
  SetErr(bind_err, 0);
  int fd = NewStreamSocket(AF_INET, err);
  if (fd < 0) return -1;
  if (bind_ip != 0) {
    sockaddr_in local = Address(bind_ip, 0);
    // A failed bind is not fatal: the connect then goes out from an address the system chooses.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) SetErr(bind_err, WsaError(errno));
  }
  sockaddr_in sa = Address(ip, port);
  return StartConnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, msg, mask, err);
}

int ConnectAsync6(const std::string& address, uint16_t port, uint32_t msg, uint32_t mask, int* err) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // Anything that is not a numeric IPv6 literal is reported as 11001, host not found, and no
  // socket is created.
  if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) {
    SetErr(err, ResolverError(EAI_NONAME));
    return -1;
  }
  int fd = NewStreamSocket(AF_INET6, err);
  if (fd < 0) return -1;
  return StartConnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, msg, mask, err);
}

namespace {

// A listening socket on `sa`, watched for callers: the descriptor, or -1.
// An IPv6 one on "::" takes IPv4 callers too.
int ListenOn(const sockaddr* sa, socklen_t len, uint32_t msg, int backlog, int* err) {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetErr(err, WsaError(errno));
    return -1;
  }
  detail::SocketOpened(fd);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Turning V6ONLY off lets a listener on "::" accept IPv4 callers as mapped addresses; Accept
  // turns those back into their IPv4 form.
  if (sa->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  int rc = 0;
  if (bind(fd, sa, len) < 0 || listen(fd, backlog) < 0)
    rc = WsaError(errno);
  else
    rc = Watch(fd, msg, kAccept);
  if (rc != 0) {
    // CloseSocket is used rather than close() because the socket was already registered with the
    // queue.
    CloseSocket(fd);
    SetErr(err, rc);
    return -1;
  }
  SetErr(err, 0);
  return fd;
}

}  // namespace

int Listen(uint32_t ip, uint16_t port, uint32_t msg, int backlog, int* err) {
  sockaddr_in sa = Address(ip, port);
  return ListenOn(reinterpret_cast<sockaddr*>(&sa), sizeof sa, msg, backlog, err);
}

int Listen6(const std::string& address, uint16_t port, uint32_t msg, int backlog, int* err) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) {
    SetErr(err, ResolverError(EAI_NONAME));
    return -1;
  }
  return ListenOn(reinterpret_cast<sockaddr*>(&sa), sizeof sa, msg, backlog, err);
}

uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // An IPv6 socket reports AF_INET6 here and gets 0, because only the IPv4 layout is read.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0 || sa.sin_family != AF_INET) return 0;
  return ntohs(sa.sin_port);
}

int CloseSocket(int fd) {
  // A negative descriptor fails with EBADF and never reaches the queue.
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The queue forgets the socket before close(), so the number cannot be reused by a new socket
  // while its old events still look current.
  detail::SocketClosing(fd);
  return close(fd);
}

void QuickAck(int fd) {
  int on = 1;
  // The kernel falls back to delayed acknowledgements on its own, which is why callers set this
  // again after each read.
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void SetLingerZero(int fd) {
  // Linger on with a timeout of 0 makes close() send a reset and discard unsent data.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

int Shutdown(int fd, bool both) {
  // SHUT_WR ends only the sending side, while SHUT_RDWR ends both. ENOTCONN counts as success.
  if (::shutdown(fd, both ? SHUT_RDWR : SHUT_WR) == 0 || errno == ENOTCONN) return 0;
  return WsaError(errno);
}

int Pending(int fd) {
  int n = 0;
  // FIONREAD stores the number of bytes queued for reading.
  if (ioctl(fd, FIONREAD, &n) < 0) return -1;
  return n;
}

// Each errno with a Winsock counterpart is translated. Both EAGAIN and EINPROGRESS become 10035.
int WsaError(int err) {
  // clang-format off
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10038;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return 10035;  // EWOULDBLOCK is the same value on Linux
    case EINPROGRESS: return 10035;  // a pending non-blocking connect would block
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // A write to a closed peer (EPIPE) is reported the same way as a reset.
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // A value with no counterpart passes through unchanged as its errno number.
    default: return err;
  }
  // clang-format on
}

int ResolverError(int eai, int sys_errno) {
  // clang-format off
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
#ifdef EAI_ADDRFAMILY
    // These two are guarded because not every C library defines them. Both mean the name exists
    // but has no usable address.
    case EAI_ADDRFAMILY: return 11004;
#endif
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    case EAI_AGAIN: return 11002;
    // A system error behind the resolver call goes through the ordinary errno mapping.
    case EAI_SYSTEM: return WsaError(sys_errno);
    case EAI_MEMORY: return 10055;
    // Any other resolver failure counts as non-recoverable.
    default: return 11003;
  }
  // clang-format on
}

}  // namespace plat
