// The message queue of the one thread: socket notifications, timers, posted
// messages from worker threads and operator commands, taken one at a time.
//
// Built on epoll with the semantics of asynchronous select, which the
// protocol logic depends on:
//  - read: reported once; reported again only after the handler called
//    Recv() on that socket. A handler that leaves data unread (paced states)
//    therefore gets no further read events and the loop does not spin.
//  - write: reported after a connect completes, once after a socket is
//    watched for kWrite (accepted sockets), and after a Send() came back
//    with would-block; never on every loop turn.
//  - close: reported after the buffered data has been read (peer shutdown or
//    reset), with the error code.
//  - connect: reported with its result (SO_ERROR mapped to a Winsock number).
//  - accept: one event per pending caller; re-armed by Accept().
//  - Watch() with another message number moves a socket to another family
//    without losing events already queued: queued events are delivered under
//    the number the socket has when they are taken.
//  - events of a closed socket are dropped, even when the descriptor number
//    was reused since (each registration has a generation).
//  - threads post through a locked queue and an eventfd; a result carries the
//    id of its request.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Event bits, as in the low 16 bits of a socket message's second parameter.
enum : uint32_t { kRead = 1, kWrite = 2, kAccept = 8, kConnect = 16, kClose = 32 };

// Message numbers that are not socket families.
enum : uint32_t {
  kMsgTimer = 0x0113,    // first parameter: timer id
  kMsgCommand = 0x0111,  // first parameter: command id, second: argument
  kMsgQuit = 0x0012,
};

struct Message {
  uint32_t msg = 0;
  uintptr_t wparam = 0;  // socket, timer id, command id, request id
  intptr_t lparam = 0;   // socket: event | (error << 16)
};

constexpr int kNoSocket = -1;

// Winsock-style error numbers the logic and its log texts use (WsaError maps
// errno and resolver errors to them).
enum : int {
  kWouldBlock = 10035,
  kNotSocket = 10038,
  kConnAborted = 10053,
  kConnReset = 10054,
  kTimedOut = 10060,
  kConnRefused = 10061,
  kHostNotFound = 11001,
};

inline uint32_t EventOf(intptr_t lparam) { return uint32_t(lparam) & 0xFFFF; }
inline int ErrorOf(intptr_t lparam) { return int((uint32_t(lparam) >> 16) & 0xFFFF); }
inline intptr_t MakeEventParam(uint32_t ev, int err) { return intptr_t(ev | (uint32_t(err) << 16)); }

// Sets up the queue (epoll, eventfd). Returns false on failure.
bool EventsInit();
void EventsShutdown();

// Registers `fd` (made non-blocking) for the events in `mask`, reported as
// message `msg`. A mask of 0 stops notifications (the socket stays open).
// Calling it again changes the message number and mask, keeping queued events;
// like the first call it re-enables read and accept, and reports one kWrite
// when kWrite is asked for and the socket is connected.
// With kClose but without kRead, the close is reported as soon as the peer
// hangs up (nobody reads the buffer in that mode).
// Returns 0 or a Winsock-style error number (10038 for a closed descriptor or
// one that is not a socket).
// Sockets that pass through here must be closed with CloseSocket.
int Watch(int fd, uint32_t msg, uint32_t mask);

// Socket operations that keep the notification rules. Each returns what the
// system call returns; `*err` (when given) receives a Winsock-style number
// (10035 would-block, 10053, 10054, 10060, 10061, ...).
// Addresses here and below are IPv4 in network byte order (as inet_addr gives
// them); ports are in host byte order.
int Recv(int fd, void* buf, size_t len, int* err = nullptr);        // re-arms read
int Send(int fd, const void* buf, size_t len, int* err = nullptr);  // would-block arms write
int SendV(int fd, const void* a, size_t alen, const void* b, size_t blen, int* err = nullptr);
// Sends up to `count` bytes of file `in_fd` from `*offset` (advanced by what
// was sent) without copying them through the program; would-block arms write.
int SendFile(int fd, int in_fd, int64_t* offset, size_t count, int* err = nullptr);
// re-arms accept. An IPv6 caller: an IPv4-mapped address gives its IPv4 form,
// ::1 gives 127.0.0.1 as `*peer_ip` and "::1" as `*peer_text`, any other
// address 0 and its text. `*peer_text` is the dotted form for IPv4.
int Accept(int listen_fd, uint32_t* peer_ip, uint16_t* peer_port, int* err = nullptr, std::string* peer_text = nullptr);
// Non-blocking connect to ip/port; the result comes as a kConnect event (a
// refusal too, as 10061), followed by kWrite when it succeeded and kWrite is
// in `mask`. A failed connect reports nothing after its kConnect.
// Returns the socket, or -1 with `*err` when the attempt could not start.
// `bind_ip`, when not 0, is the local address to connect from; failing to bind
// it is not fatal and is reported in `*bind_err` (0 otherwise).
int ConnectAsync(uint32_t ip, uint16_t port, uint32_t msg, uint32_t mask, int* err = nullptr, uint32_t bind_ip = 0,
                 int* bind_err = nullptr);
// The same to a numeric IPv6 address ("::1"), without a local address.
int ConnectAsync6(const std::string& address, uint16_t port, uint32_t msg, uint32_t mask, int* err = nullptr);
// Creates a listening socket on ip/port (address reuse on), watched for
// kAccept under `msg`. Returns the socket or -1 with `*err`.
int Listen(uint32_t ip, uint16_t port, uint32_t msg, int backlog = 64, int* err = nullptr);
// The same on a numeric IPv6 address; "::" takes IPv4 callers as well.
int Listen6(const std::string& address, uint16_t port, uint32_t msg, int backlog = 64, int* err = nullptr);
// Local port of a bound socket (host byte order), or 0.
uint16_t LocalPort(int fd);
// Closes the socket, drops its queued and future events. Returns what close()
// returns (errno is kept for the caller's log).
int CloseSocket(int fd);
// Zero linger before an abortive close.
void SetLingerZero(int fd);
// Acknowledges received data at once instead of after the delayed-ACK
// timer: a server that writes a reply's last line in a segment of its own
// waits for that acknowledgement (Nagle), which costs tens of milliseconds
// per reply. The kernel falls back to delayed ACKs by itself, so this is
// set after every read.
void QuickAck(int fd);
// Ends the sending side (`both`: and the receiving side) of a connection.
// 0, or a Winsock-style error number; a socket that is not connected is not
// an error.
int Shutdown(int fd, bool both);
// Bytes waiting to be read, or -1.
int Pending(int fd);
// Waits up to `ms` until a blocked socket can take more; false on time-out.
bool WaitWritable(int fd, int ms);

// A listening local (Unix-domain) socket at `path`, mode 0600, watched for
// kAccept under `msg`; a file left at `path` by an earlier run is replaced.
// Returns the socket, or -1 with errno set.
int ListenLocal(const std::string& path, uint32_t msg);

// The IPv4 addresses of this machine's interfaces (network byte order), in
// the order the system lists them.
std::vector<uint32_t> LocalAddresses();
// The address this machine would send from to reach the outside, asked of the
// routing table (nothing is sent); 0 when there is none.
uint32_t RouteSourceAddress();

// Posts a message to the queue. Safe from any thread.
void PostMsg(uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Window-less timers by id: a timer with `id` fires every `ms` milliseconds as
// kMsgTimer with wparam = id until killed. Setting an existing id restarts it.
// A timer has at most one message waiting; the waiting message of a killed or
// restarted timer is dropped.
void SetTimer(uintptr_t id, unsigned ms);
void KillTimer(uintptr_t id);

// Takes the next message. With `wait`, blocks until one is available (or
// `max_wait_ms` passed, -1 = forever); returns false when none was taken.
// A signal that interrupts the wait also returns false, so the caller can look
// at flags its signal handler set. May be called again from a handler of an
// earlier message (nested pump). kMsgQuit is returned like any message.
bool GetMessage(Message& m, bool wait, int max_wait_ms = -1);

// Maps an errno value to the Winsock-style number used in logs and states
// (0 stays 0; a value without a Winsock counterpart is returned unchanged).
int WsaError(int err);
// Maps a getaddrinfo() result to the resolver's Winsock-style number (11001
// host not found, 11002 try again, 11003 no recovery, 11004 no data); 0 stays
// 0 and EAI_SYSTEM maps `sys_errno` with WsaError.
int ResolverError(int eai, int sys_errno = 0);

}  // namespace plat

namespace plat {
// Number of times the wait on epoll ended with something ready since
// EventsInit (lets tests check that an idle or paced socket does not make the
// loop spin); a wait that only timed out is not counted.
uint64_t EventsWakeups();
}  // namespace plat
