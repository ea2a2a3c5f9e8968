// A loopback server for the benchmarks: listens on 127.0.0.1 at a free
// port and hands every accepted connection to a function on its own thread,
// one connection at a time; the destructor stops it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace bench {

// A listening socket on 127.0.0.1 at a free port (in *port); exits on failure.
inline int ListenLoopback(int backlog, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A blocking connection to 127.0.0.1:port; exits on failure.
inline int ConnectLoopback(uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return c;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ListenLoopback(8, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    close(Connect());  // wakes the accept
    thread_.join();
    close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // A blocking connection to the server.
  int Connect() const { return ConnectLoopback(port_); }

  // The reference a benchmark measures against: a plain client sends
  // `command`, reads the reply in `chunk`-byte reads to the server's close
  // and writes it to `file`. Seconds.
  double PlainFetch(const std::string& command, const std::string& file, size_t chunk) const {
    std::string buf(chunk, '\0');
    auto t0 = std::chrono::steady_clock::now();
    int fd = Connect();
    if (!WriteAll(fd, command)) std::exit(1);
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) std::exit(1);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      std::fwrite(buf.data(), 1, size_t(n), out);
    }
    std::fclose(out);
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // Writes all of `s` (false when the peer went away).
  static bool WriteAll(int c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(c, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

 private:
  void Run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (stop_) {
        close(c);
        return;
      }
      serve_(c);
      close(c);
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
