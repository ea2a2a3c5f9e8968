// The upstream data path against a plain socket copy.
//
// A loopback server thread holds one long ARTICLE reply in memory (default
// 50 MB of 128-character lines, some dot-stuffed, behind a header with Path,
// Message-ID and Newsgroups) and sends it whole to every connection after its
// first command line. The engine receives it on an upstream slot through the
// real event queue: reads as the read-size rule allows, line assembly, the
// header checks, the Path rewrite and the writes to the article file. Beside
// it, in the same run and from the same server, a plain client reads the same
// bytes and writes them to a file, once with reads of 8192 bytes (the
// engine's largest read) and once with reads of 64 KB. Each is run three
// times, interleaved; the best time counts.
//
// Then the throttle: "down_speed" 4000 bytes/s, a reply of a few seconds'
// worth, and the rate achieved from the first paced read to the end.
//
// Arguments: --mb=N (default 50). Ends with the lines
// "ratio datapath_vs_read VALUE" (against the 8192-byte plain read) and
// "throttle_rate_vs_set VALUE".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "conn/slots.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "platform/paths.h"
#include "upstream/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Serves `reply` to every connection once its first line has come.
class Server {
 public:
  explicit Server(const std::string* reply) : reply_(reply) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    stop_ = true;
    close(Connect());  // wakes the accept
    thread_.join();
    close(fd_);
  }
  // A blocking connection to the server.
  int Connect() const {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    return c;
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
      char ch;
      while (read(c, &ch, 1) == 1 && ch != '\n') {
      }
      size_t done = 0;
      while (done < reply_->size()) {
        ssize_t n = write(c, reply_->data() + done, reply_->size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(c);
    }
  }

  const std::string* reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kHeader =
    "Path: up.example!not-for-mail\r\n"
    "From: bench <bench@example.com>\r\n"
    "Newsgroups: alt.bench,alt.other\r\n"
    "Subject: one long article\r\n"
    "Message-ID: <bench@example.com>\r\n"
    "\r\n";

std::string MakeReply(size_t bytes) {
  std::string r = "220 1 <bench@example.com> article\r\n" + kHeader;
  r.reserve(bytes + 256);
  std::string line(128, 'x');
  for (size_t i = 0; r.size() < bytes; ++i) {
    for (size_t k = 0; k < line.size(); ++k) line[k] = char('!' + (i * 7 + k) % 90);
    if (i % 97 == 0) line[0] = line[1] = '.';  // a dot-stuffed line now and then
    r += line;
    r += "\r\n";
  }
  r += ".\r\n";
  return r;
}

// Slot 1 on a fresh connection, waiting for the reply to its ARTICLE.
void Order(const Server& srv, const std::string& file) {
  int fd = srv.Connect();
  if (plat::Watch(fd, kMsgUpstream, plat::kRead | plat::kClose) != 0) std::exit(1);
  ResetSocket(1);
  sUse[1] = 1;
  sMode[1] = kSlotUpstream;
  sAction[1] = kAsDownload;
  sId[1] = fd;
  asHostName[1] = "127.0.0.1";
  as_msgid[1] = "<bench@example.com>";
  as_newsgroup[1] = "alt.bench";
  as_problem[1] = 0;
  sTrafin[1] = 0;
  asFile[1] = copen(file.c_str(), "wb");
  if (!asFile[1]) std::exit(1);
  asOut(1, "article <bench@example.com>\r\n");
  asMode[1] = 302;
}

// Delivers queued events to the engine until the article is in (state 304);
// `paced` is called after each one.
template <class F>
bool Pump(F paced) {
  plat::Message m;
  while (asMode[1] != 304) {
    if (sUse[1] <= 0) return false;
    if (!plat::GetMessage(m, true, 5000)) return false;
    if (m.msg == kMsgUpstream || m.msg == plat::kMsgTimer) AsProc(m.msg, m.wparam, m.lparam);
    paced();
  }
  return true;
}

double EngineRun(const Server& srv, const std::string& file) {
  auto t0 = Clock::now();
  Order(srv, file);
  if (!Pump([] {})) {
    std::fprintf(stderr, "engine run did not finish\n");
    std::exit(1);
  }
  double t = Since(t0);
  CloseAllUpstream();
  return t;
}

double PlainRun(const Server& srv, const std::string& file, size_t chunk) {
  std::string buf(chunk, '\0');
  auto t0 = Clock::now();
  int fd = srv.Connect();
  const char cmd[] = "article <bench@example.com>\r\n";
  if (write(fd, cmd, sizeof cmd - 1) < 0) std::exit(1);
  FILE* out = std::fopen(file.c_str(), "wb");
  for (;;) {
    ssize_t n = read(fd, buf.data(), chunk);
    if (n <= 0) break;
    std::fwrite(buf.data(), 1, size_t(n), out);
  }
  std::fclose(out);
  close(fd);
  return Since(t0);
}

// The throttle at 4000 bytes/s: rate from the first paced read to the end.
double ThrottleRun(const std::string& dir) {
  const long rate = 4000;
  const int seconds = 4;
  down_speed = rate;
  // The first read takes the ARTICLE reply at full size, the next one starts
  // pacing; after it `seconds` more reads of the set share end the article.
  std::string reply = "220 1 <bench@example.com> article\r\n" + kHeader;
  size_t total = 8192 + size_t(rate) * (seconds + 1);
  while (reply.size() + 3 < total) reply += std::string(std::min<size_t>(78, total - reply.size() - 5), 'y') + "\r\n";
  reply.resize(total - 3, 'y');
  reply.replace(reply.size() - 2, 2, "\r\n");
  reply += ".\r\n";
  Server srv(&reply);
  Order(srv, dir + "/throttle.txt");
  Clock::time_point t0;
  long bytes0 = -1;
  bool ok = Pump([&] {
    if (bytes0 < 0 && sFlag[1] != 0) {
      t0 = Clock::now();
      bytes0 = sTrafin[1];
    }
  });
  double t = Since(t0);
  long bytes = sTrafin[1] - bytes0;
  CloseAllUpstream();
  down_speed = 0;
  if (!ok || bytes0 < 0) {
    std::fprintf(stderr, "throttled run did not finish\n");
    std::exit(1);
  }
  double achieved = double(bytes) / t;
  std::printf("throttle: %ld bytes in %.3f s after the first pause: %.0f B/s (set %ld B/s)\n", bytes, t, achieved,
              rate);
  return achieved / double(rate);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 50;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mb=", 5) == 0) mb = size_t(std::atol(argv[i] + 5));
  char t[] = "/tmp/orvalt-bench-upstream-XXXXXX";
  std::string dir = mkdtemp(t);
  plat::SetStartDir(dir);
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Base, plat::Dir::Log})
    std::filesystem::create_directories(plat::DirPath(d));
  if (!plat::EventsInit()) return 1;
  ResetAllSockets();
  std::strcpy(MyName, "bench");
  down_speed = 0;

  const std::string reply = MakeReply(mb << 20);
  const double size_mb = double(reply.size()) / 1e6;
  // What the article file must hold: no status line, no final dot, own name in the Path.
  const size_t want = reply.size() - reply.find("\r\n") - 2 - 3 + std::strlen("bench-orvalt!");
  Server srv(&reply);
  const std::string art = dir + "/article.txt", plain = dir + "/plain.txt";
  double engine = 1e9, read8 = 1e9, read64 = 1e9;
  for (int round = 0; round < 3; ++round) {
    engine = std::min(engine, EngineRun(srv, art));
    if (std::filesystem::file_size(art) != want || as_problem[1] != 0) {
      std::fprintf(stderr, "article file has %zu bytes, expected %zu (problem %d)\n",
                   size_t(std::filesystem::file_size(art)), want, as_problem[1]);
      return 1;
    }
    std::filesystem::remove(art);
    read8 = std::min(read8, PlainRun(srv, plain, 8192));
    std::filesystem::remove(plain);
    read64 = std::min(read64, PlainRun(srv, plain, 65536));
    std::filesystem::remove(plain);
  }
  std::printf("reply %.1f MB\n", size_mb);
  std::printf("engine data path   %7.3f s %8.1f MB/s\n", engine, size_mb / engine);
  std::printf("plain read 8192    %7.3f s %8.1f MB/s\n", read8, size_mb / read8);
  std::printf("plain read 65536   %7.3f s %8.1f MB/s\n", read64, size_mb / read64);
  std::printf("ratio datapath_vs_read64k %.2f\n", read64 / engine);
  double throttle = ThrottleRun(dir);
  std::printf("ratio datapath_vs_read %.2f\n", read8 / engine);
  std::printf("throttle_rate_vs_set %.3f\n", throttle);
  plat::EventsShutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
