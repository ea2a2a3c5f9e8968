// The message queue: per-socket notification state on epoll (one-shot, re-armed
// from that state), the FIFO of messages, window-less timers and posts from
// other threads. The socket calls themselves live in events_sockets.cpp.
#include "platform/events.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/events_internal.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// What the queue knows of one descriptor number.
struct Sock {
  uint64_t gen = 0;   // queued events carry it; a new socket gets a new one
  bool open = false;  // created here or selected, not yet closed
  uint32_t msg = 0;
  uint32_t mask = 0;
  bool listening = false;
  bool connecting = false;
  bool failed = false;     // connect failed: nothing more to report
  bool read_on = false;    // a read may be reported (set by Recv and Watch)
  bool write_on = false;   // a write is due when the socket becomes writable
  bool accept_on = false;  // an accept may be reported (set by Accept and Watch)
  bool eof = false;        // peer finished and the buffer was drained
  bool close_reported = false;
  int conn_err = 0;  // connection error a recv/send consumed, for the close report
  bool in_epoll = false;
  uint32_t armed = 0;  // interest armed in the kernel; 0 once the one-shot fired
};

struct Timer {
  Clock::time_point due;
  Clock::duration period;
  uint64_t serial = 0;  // a restart makes waiting messages stale
  bool queued = false;
};

enum class Kind : uint8_t { kSocket, kTimer, kPlain };

struct Entry {
  Kind kind = Kind::kPlain;
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  uint64_t tag = 0;  // socket generation or timer serial
};

struct Queue {
  int ep = -1;
  int efd = -1;
  std::vector<Sock> socks;
  std::deque<Entry> fifo;
  std::map<uintptr_t, Timer> timers;
  uint64_t next_gen = 0;
  uint64_t next_serial = 0;
  uint64_t wakeups = 0;
  Clock::time_point last_event{};  // when epoll last reported something
};

Queue q;

// After epoll reported something, the loop looks again without sleeping for
// this long before it blocks: a client that answers within it (the next
// command of a session, the article after "340") is served without the cost
// of waking a sleeping thread, which on virtual machines is far larger than
// the look. An idle server never spins.
constexpr auto kSpinAfterEvent = std::chrono::microseconds(200);

// Posts from other threads; the eventfd wakes the waiting loop.
std::mutex post_mu;
std::vector<Entry> posts;
std::atomic<bool> posted{false};
std::atomic<int> wake_fd{-1};

Sock& At(int fd) {
  if (size_t(fd) >= q.socks.size()) q.socks.resize(size_t(fd) + 64);
  return q.socks[size_t(fd)];
}

int SocketError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) < 0) return errno;
  return e;
}

bool IsConnectionError(int e) {
  return e == ECONNRESET || e == EPIPE || e == ECONNABORTED || e == ETIMEDOUT || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ENETRESET;
}

// The epoll interest that follows from the state. Nothing is armed for a read
// the handler has not asked for again, so unread data, a hang-up or an error
// on such a socket cannot wake the loop.
uint32_t Interest(const Sock& s) {
  if (!s.open || s.mask == 0 || s.failed) return 0;
  if (s.connecting) return EPOLLOUT;
  if (s.listening) return (s.mask & kAccept) && s.accept_on ? uint32_t(EPOLLIN) : 0u;
  uint32_t ev = 0;
  if ((s.mask & kRead) && s.read_on && !s.eof) ev |= EPOLLIN | EPOLLRDHUP;
  if ((s.mask & kWrite) && s.write_on) ev |= EPOLLOUT;
  if ((s.mask & kClose) && !(s.mask & kRead) && !s.close_reported) ev |= EPOLLRDHUP;
  return ev;
}

int Rearm(int fd) {
  Sock& s = At(fd);
  uint32_t want = Interest(s);
  if (want == s.armed) return 0;  // already so (or nothing armed and nothing wanted)
  if (want == 0) {
    // A modify to 0 would still report hang-ups and errors: take it out.
    epoll_ctl(q.ep, EPOLL_CTL_DEL, fd, nullptr);
    s.in_epoll = false;
    s.armed = 0;
    return 0;
  }
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ev.data.fd = fd;
  int rc = epoll_ctl(q.ep, s.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  // The kernel may disagree after a descriptor was closed or duplicated behind our back.
  if (rc < 0 && errno == ENOENT)
    rc = epoll_ctl(q.ep, EPOLL_CTL_ADD, fd, &ev);
  else if (rc < 0 && errno == EEXIST)
    rc = epoll_ctl(q.ep, EPOLL_CTL_MOD, fd, &ev);
  if (rc < 0) {
    s.in_epoll = false;
    s.armed = 0;
    return WsaError(errno);
  }
  s.in_epoll = true;
  s.armed = want;
  return 0;
}

void PushSocket(int fd, uint32_t ev, int err) {
  q.fifo.push_back({Kind::kSocket, 0, uintptr_t(fd), MakeEventParam(ev, err), At(fd).gen});
}

int CloseError(int fd, const Sock& s) {
  int e = SocketError(fd);
  if (e == 0) e = s.conn_err;
  return WsaError(e);
}

// One epoll report for a socket: turn it into queued events, then re-arm.
void OnReady(int fd, uint32_t rev) {
  Sock& s = At(fd);
  s.armed = 0;  // the one-shot fired
  if (!s.open) return;
  const bool hangup = rev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  if (s.connecting) {
    if (rev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      int e = SocketError(fd);
      s.connecting = false;
      s.failed = e != 0;
      if (s.mask & kConnect) PushSocket(fd, kConnect, WsaError(e));
      if (e == 0 && (s.mask & kWrite)) PushSocket(fd, kWrite, 0);
    }
  } else if (s.listening) {
    if ((rev & EPOLLIN) && s.accept_on && (s.mask & kAccept)) {
      s.accept_on = false;
      PushSocket(fd, kAccept, 0);
    }
  } else {
    if (s.write_on && (s.mask & kWrite) && (rev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      s.write_on = false;
      PushSocket(fd, kWrite, 0);
    }
    if ((s.mask & kRead) && s.read_on && !s.eof) {
      // Readable without a hang-up is a read (the Recv that follows re-arms,
      // so it cannot spin); otherwise the byte count tells a read of what is
      // left from the close.
      const bool readable = (rev & EPOLLIN) && !hangup;
      int n = 0;
      if (!readable && ioctl(fd, FIONREAD, &n) < 0) n = 0;
      if (readable || n > 0) {
        s.read_on = false;
        PushSocket(fd, kRead, 0);
      } else if (hangup) {
        // Buffer drained and the peer is gone: nothing more can arrive.
        s.eof = true;
        if ((s.mask & kClose) && !s.close_reported) {
          s.close_reported = true;
          PushSocket(fd, kClose, CloseError(fd, s));
        }
      }
    } else if ((s.mask & kClose) && !(s.mask & kRead) && !s.close_reported && hangup) {
      s.close_reported = true;
      PushSocket(fd, kClose, CloseError(fd, s));
    }
  }
  Rearm(fd);
}

void DrainPosts() {
  if (!posted.exchange(false)) return;
  std::lock_guard<std::mutex> lock(post_mu);
  for (Entry& e : posts) q.fifo.push_back(e);
  posts.clear();
}

void QueueDueTimers(Clock::time_point now) {
  for (auto& [id, t] : q.timers) {
    if (t.due > now) continue;
    if (!t.queued) {
      t.queued = true;
      q.fifo.push_back({Kind::kTimer, kMsgTimer, id, 0, t.serial});
    }
    t.due = now + t.period;  // no catching up after a long handler
  }
}

// Pops entries until one is still valid; stale ones are dropped.
bool PopValid(Message& m) {
  while (!q.fifo.empty()) {
    Entry e = q.fifo.front();
    q.fifo.pop_front();
    if (e.kind == Kind::kSocket) {
      int fd = int(e.wparam);
      const Sock& s = At(fd);
      if (!s.open || s.gen != e.tag) continue;
      m = {s.msg, e.wparam, e.lparam};
      return true;
    }
    if (e.kind == Kind::kTimer) {
      auto it = q.timers.find(e.wparam);
      if (it == q.timers.end() || it->second.serial != e.tag) continue;
      it->second.queued = false;
    }
    m = {e.msg, e.wparam, e.lparam};
    return true;
  }
  return false;
}

// Milliseconds until the first timer is due (rounded up, so the wait never
// ends before it), or -1 without timers.
int MsUntilTimer(Clock::time_point now) {
  int best = -1;
  for (const auto& [id, t] : q.timers) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.due - now).count();
    int ms = ns <= 0 ? 0 : int((ns + 999999) / 1000000);
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

// Waits up to `timeout_ms` for epoll and queues what it reports. Returns false
// when a signal interrupted the wait.
bool Poll(int timeout_ms) {
  epoll_event evs[64];
  int n = epoll_wait(q.ep, evs, 64, timeout_ms);
  if (n < 0) return errno != EINTR;
  if (n > 0) {
    ++q.wakeups;
    q.last_event = Clock::now();
  }
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd == q.efd) {
      uint64_t v;
      while (read(q.efd, &v, sizeof v) > 0) {
      }
      continue;
    }
    OnReady(fd, evs[i].events);
  }
  return true;
}

}  // namespace

bool EventsInit() {
  if (q.ep >= 0) return true;
  signal(SIGPIPE, SIG_IGN);
  q = Queue{};
  q.ep = epoll_create1(EPOLL_CLOEXEC);
  q.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (q.ep < 0 || q.efd < 0) {
    EventsShutdown();
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = q.efd;
  if (epoll_ctl(q.ep, EPOLL_CTL_ADD, q.efd, &ev) < 0) {
    EventsShutdown();
    return false;
  }
  wake_fd.store(q.efd);
  return true;
}

void EventsShutdown() {
  wake_fd.store(-1);
  if (q.ep >= 0) close(q.ep);
  if (q.efd >= 0) close(q.efd);
  q = Queue{};
  std::lock_guard<std::mutex> lock(post_mu);
  posts.clear();
  posted.store(false);
}

int Watch(int fd, uint32_t msg, uint32_t mask) {
  struct stat st;
  if (fd < 0 || q.ep < 0) return 10038;
  if (fstat(fd, &st) < 0) return WsaError(errno);
  if (!S_ISSOCK(st.st_mode)) return 10038;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return WsaError(errno);
  Sock& s = At(fd);
  if (!s.open) detail::SocketOpened(fd);
  int acc = 0;
  socklen_t len = sizeof acc;
  s.listening = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc != 0;
  sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
  s.msg = msg;
  s.mask = mask;
  s.read_on = true;
  s.accept_on = true;
  s.write_on = (mask & kWrite) && connected && !s.connecting && !s.listening;
  return Rearm(fd);
}

void PostMsg(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  {
    std::lock_guard<std::mutex> lock(post_mu);
    posts.push_back({Kind::kPlain, msg, wparam, lparam, 0});
  }
  posted.store(true);
  int fd = wake_fd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
}

void SetTimer(uintptr_t id, unsigned ms) {
  auto period = std::chrono::milliseconds(ms == 0 ? 1 : ms);
  q.timers[id] = Timer{Clock::now() + period, period, ++q.next_serial, false};
}

void KillTimer(uintptr_t id) { q.timers.erase(id); }

bool GetMessage(Message& m, bool wait, int max_wait_ms) {
  if (q.ep < 0) return false;
  const bool bounded = wait && max_wait_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? max_wait_ms : 0);
  bool polled = false;
  for (;;) {
    auto now = Clock::now();
    DrainPosts();
    QueueDueTimers(now);
    if (PopValid(m)) return true;
    if (polled && (!wait || (bounded && now >= deadline))) return false;
    int timeout = 0;
    if (wait) {
      timeout = -1;
      if (bounded) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        timeout = ns <= 0 ? 0 : int((ns + 999999) / 1000000);
      }
      int t = MsUntilTimer(now);
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    polled = true;
    if (timeout != 0) {
      bool interrupted = false;
      while (q.fifo.empty() && !posted.load() && Clock::now() - q.last_event < kSpinAfterEvent) {
        if (!Poll(0)) {
          interrupted = true;
          break;
        }
        if (q.fifo.empty()) sched_yield();
      }
      if (!interrupted && (!q.fifo.empty() || posted.load())) continue;
      now = Clock::now();
      if (timeout > 0) {
        // The look took some of the wait; timers keep their times.
        int t = MsUntilTimer(now);
        if (t >= 0 && t < timeout) timeout = t;
      }
    }
    if (!Poll(timeout)) {
      // Interrupted by a signal: let the caller look at its flags.
      DrainPosts();
      QueueDueTimers(Clock::now());
      return PopValid(m);
    }
  }
}

uint64_t EventsWakeups() { return q.wakeups; }

namespace detail {

void SocketOpened(int fd) {
  if (fd < 0) return;
  Sock& s = At(fd);
  s = Sock{};
  s.gen = ++q.next_gen;
  s.open = true;
}

void SocketConnecting(int fd) { At(fd).connecting = true; }

void SocketConnectFailed(int fd, int err) {
  Sock& s = At(fd);
  s.connecting = false;
  s.failed = true;
  if (s.mask & kConnect) PushSocket(fd, kConnect, WsaError(err));
  Rearm(fd);
}

void SocketClosing(int fd) {
  if (fd < 0 || size_t(fd) >= q.socks.size()) return;
  Sock& s = q.socks[size_t(fd)];
  if (s.in_epoll && q.ep >= 0) epoll_ctl(q.ep, EPOLL_CTL_DEL, fd, nullptr);
  s = Sock{};
  s.gen = ++q.next_gen;
}

void ReadDone(int fd, int err) {
  if (fd < 0 || size_t(fd) >= q.socks.size() || !q.socks[size_t(fd)].open) return;
  Sock& s = q.socks[size_t(fd)];
  if (IsConnectionError(err)) s.conn_err = err;
  s.read_on = true;
  Rearm(fd);
}

void WriteDone(int fd, int err) {
  if (fd < 0 || size_t(fd) >= q.socks.size() || !q.socks[size_t(fd)].open) return;
  Sock& s = q.socks[size_t(fd)];
  if (IsConnectionError(err)) s.conn_err = err;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    s.write_on = true;
    Rearm(fd);
  }
}

void AcceptDone(int fd) {
  if (fd < 0 || size_t(fd) >= q.socks.size() || !q.socks[size_t(fd)].open) return;
  q.socks[size_t(fd)].accept_on = true;
  Rearm(fd);
}

}  // namespace detail
}  // namespace plat
