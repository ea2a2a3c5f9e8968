// The download queue against a plain parallel fetch.
//
// A real yEnc test server (the nzbget test server, started with
// nserv_up.sh from the shared tools) serves files of random bytes cut into
// segments; the message-ids come from the NZB files it writes. The engine
// downloads them through the real code: the orders go into the queue with
// QueueOrder, every host entry gets a body run with DownloadStart (one
// connection per host; "127.0.0.1#k" are distinct hosts at one address),
// the articles are fetched with the host's pipeline of ARTICLE commands,
// stored into their group and copied into a bag, all driven by the events of
// the real queue until the queue is empty and every connection rests.
// Beside it, in the same run and from the same server, a plain fetcher asks
// for the same message-ids with the same number of connections: blocking
// sockets, one thread per connection, ARTICLE and a read to the final dot.
// Each connection count uses its own file, so every engine run stores new
// articles.
//
// Then the same with a second server that answers every command 50 ms late;
// the plain fetcher keeps 4 commands in flight per connection there, as the
// engine's default pipeline does.
//
// Arguments: --count=N articles (default 400), --size=BYTES per article
// (default 500000), --port=P first of two server ports (default 46119),
// --latency=MS (default 50), --tools=DIR (the shared tools; default from
// ORVALT_TOOLS or ../shared/tools beside the source tree), --nobags (no
// copy into bags, to see what the copy costs).
// Ends with "ratio download_vs_plainfetch VALUE" (8 connections) and
// "ratio download_vs_plainfetch_latency VALUE".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_server.h"
#include "conn/slots.h"
#include "core/messages.h"
#include "core/settings.h"
#include "platform/events.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/tree.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char kGroup[] = "alt.binaries.bench";

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of the calling thread (the engine's one thread): what the
// engine costs, whatever else the machine runs meanwhile.
double ThreadCpu() {
  struct rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double engine_cpu[3];
int engine_runs = 0;

// The commands that stop the servers started so far, run on a failure too.
std::vector<std::string> stop_commands;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_queue: %s\n", why.c_str());
  for (const std::string& c : stop_commands)
    if (std::system(c.c_str()) != 0) std::fprintf(stderr, "bench_queue: %s failed\n", c.c_str());
  std::_Exit(1);
}

std::string ToolsDir(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* e = std::getenv("ORVALT_TOOLS")) return e;
  for (const char* d : {"../shared/tools", "../../shared/tools", "/work/shared/tools"})
    if (fs::exists(fs::path(d) / "nserv_up.sh")) return fs::canonical(d).string();
  Die("cannot find nserv_up.sh; give --tools=DIR");
}

// A file of `bytes` random bytes (yEnc escapes some of them, as real binaries).
void WriteRandom(const std::string& path, size_t bytes) {
  std::mt19937_64 rng(42 + bytes);
  std::vector<uint64_t> block(1 << 13);
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = rng();
    size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
  if (!out) Die("cannot write " + path);
}

// The message-ids of an NZB file, in order, with their angle brackets.
std::vector<std::string> NzbIds(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> ids;
  static const std::regex seg("<segment[^>]*>([^<]+)</segment>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), seg); it != std::sregex_iterator(); ++it)
    ids.push_back("<" + (*it)[1].str() + ">");
  return ids;
}

// One test server serving `dir`; stopped by its pid script on destruction.
class NServ {
 public:
  NServ(const std::string& tools, const std::string& dir, int port, size_t segsize, int latency) {
    stop_ = "NSERVSTATE=" + dir + ".state " + tools + "/nserv_down.sh " + std::to_string(port) + " >/dev/null 2>&1";
    stop_commands.push_back(stop_);
    std::string cmd = "NSERVSTATE=" + dir + ".state ";
    if (latency > 0) cmd += "NSERVLATENCY=" + std::to_string(latency) + " ";
    cmd += tools + "/nserv_up.sh " + dir + " " + std::to_string(port) + " " + std::to_string(segsize) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) Die("nserv_up.sh failed on port " + std::to_string(port));
  }
  ~NServ() {
    std::erase(stop_commands, stop_);
    if (std::system(stop_.c_str()) != 0) std::fprintf(stderr, "bench_queue: nserv_down.sh failed\n");
  }

 private:
  std::string stop_;
};

int Connect(int port) {
  int c = bench::ConnectLoopback(uint16_t(port));
  int on = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return c;
}

// The test server answers ARTICLE with "222, 0 <id>" (the BODY code, though
// a head comes with it), which the engine takes as a failure. Both fetchers
// therefore go through this relay, which forwards every byte and writes
// such a status line as "220 0 <id>".
class Relay {
 public:
  explicit Relay(int upstream) : upstream_(upstream) {
    fd_ = bench::ListenLoopback(64, &port_);
    std::thread([this] { Accept(); }).detach();
  }
  int port() const { return port_; }

 private:
  // Both sockets of a relayed connection, closed when both directions end
  // (never earlier: the other thread may still be reading its number).
  struct Pair {
    Pair(int client, int server) : c(client), u(server) {}
    ~Pair() {
      close(c);
      close(u);
    }
    int c, u;
  };
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto fds = std::make_shared<Pair>(c, Connect(upstream_));
      std::thread([fds] { Up(fds->c, fds->u); }).detach();
      std::thread([fds] { Down(fds->u, fds->c); }).detach();
    }
  }
  static bool Send(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  static void Up(int c, int u) {
    char b[4096];
    for (ssize_t n; (n = read(c, b, sizeof b)) > 0;)
      if (!Send(u, b, size_t(n))) break;
    shutdown(u, SHUT_WR);
  }
  // Replies line by line; a 22x reply's data block passes unchanged.
  static void Down(int u, int c) {
    std::string buf;
    size_t pos = 0;
    bool block = false;
    char tmp[65536];
    for (;;) {
      for (;;) {
        if (block) {
          size_t p = buf.find("\r\n.\r\n", pos > 2 ? pos - 2 : 0);
          if (buf.compare(pos, 3, ".\r\n") == 0) p = pos - 2;
          if (p == std::string::npos) break;
          if (!Send(c, buf.data() + pos, p + 5 - pos)) goto done;
          pos = p + 5;
          block = false;
        } else {
          size_t p = buf.find("\r\n", pos);
          if (p == std::string::npos) break;
          std::string line = buf.substr(pos, p + 2 - pos);
          pos = p + 2;
          if (line.rfind("222, ", 0) == 0) line = "220 " + line.substr(5);
          block = line.size() > 3 && line[0] == '2' && line[1] == '2';
          if (!Send(c, line.data(), line.size())) goto done;
        }
      }
      buf.erase(0, pos);
      pos = 0;
      ssize_t n = read(u, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, size_t(n));
    }
  done:
    shutdown(c, SHUT_RDWR);
    shutdown(u, SHUT_RDWR);
  }
  int upstream_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A blocking reader of NNTP replies.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) { buf_.reserve(1 << 20); }
  // The status line, without its CRLF.
  std::string Line() {
    size_t p;
    while ((p = buf_.find("\r\n", pos_)) == std::string::npos) Fill();
    std::string l = buf_.substr(pos_, p - pos_);
    pos_ = p + 2;
    return l;
  }
  // Skips a data block up to and past its final dot line; its size.
  size_t SkipBlock() {
    size_t start = pos_;
    // The block's first line may be the dot itself.
    if (Starts(".\r\n")) {
      pos_ += 3;
      return 0;
    }
    size_t from = pos_;
    for (;;) {
      size_t p = buf_.find("\r\n.\r\n", from);
      if (p != std::string::npos) {
        pos_ = p + 5;
        return pos_ - start;
      }
      from = buf_.size() >= 4 ? buf_.size() - 4 : 0;
      from = std::max(from, pos_);
      Fill();
    }
  }

 private:
  bool Starts(const char* s) {
    size_t n = std::strlen(s);
    while (buf_.size() - pos_ < n) Fill();
    return buf_.compare(pos_, n, s) == 0;
  }
  void Fill() {
    if (pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[65536];
    ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) Die("plain fetch: connection ended");
    buf_.append(tmp, size_t(n));
  }
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

void SendAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) Die("plain fetch: write failed");
    done += size_t(n);
  }
}

// The plain fetch: `conns` threads take ids from one shared index, each with
// up to `depth` ARTICLE commands in flight. Returns seconds; `bytes` the data.
double PlainFetch(int port, const std::vector<std::string>& ids, int conns, int depth, size_t* bytes) {
  std::atomic<size_t> next{0}, total{0};
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&] {
      int fd = Connect(port);
      Reader r(fd);
      if (r.Line().compare(0, 1, "2") != 0) Die("plain fetch: no greeting");
      SendAll(fd, "GROUP " + std::string(kGroup) + "\r\n");
      r.Line();
      size_t mine = 0;
      int flying = 0;
      for (;;) {
        while (flying < depth) {
          size_t i = next.fetch_add(1);
          if (i >= ids.size()) break;
          SendAll(fd, "ARTICLE " + ids[i] + "\r\n");
          ++flying;
        }
        if (flying == 0) break;
        std::string status = r.Line();
        --flying;
        if (status.compare(0, 3, "220") == 0)
          mine += r.SkipBlock();
        else
          ++failed;
      }
      SendAll(fd, "QUIT\r\n");
      close(fd);
      total += mine;
    });
  for (auto& t : threads) t.join();
  double t = Since(t0);
  if (failed) Die("plain fetch: " + std::to_string(failed.load()) + " articles not delivered");
  *bytes = total;
  return t;
}

// `conns` host entries at one address: each its own body connection.
void SetHosts(int conns, int port) {
  for (int n = 1; n <= MAXHOST; ++n) ResetHost(n);
  MAXHOST = conns;
  for (int n = 1; n <= conns; ++n) {
    AHOST2& h = host[n];
    h.name = "127.0.0.1#" + std::to_string(n);
    h.ips = "127.0.0.1";
    h.port = port;
    h.mode = kHostUsenet;
    h.prio = 5;
    h.pipeline = kPipelineDefault;
  }
}

bool AllIdle() {
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse > 0 && cs[s].sMode == kSlotUpstream && cs[s].asMode != kAsIdle) return false;
  return true;
}

// The engine downloads every id over `conns` connections. Returns seconds.
double EngineFetch(int port, const std::vector<std::string>& ids, int conns, size_t size) {
  QueueReset();
  DownStatReset();
  SetHosts(conns, port);
  auto t0 = Clock::now();
  const double cpu0 = ThreadCpu();
  for (const std::string& id : ids)
    if (!QueueOrder(kGroup, id, long(size / 128), "", false)) Die("cannot queue " + id);
  for (int n = 1; n <= conns; ++n)
    if (DownloadStart(n, 1) != 0) Die("no body run for host " + std::to_string(n));
  plat::Message m;
  while (!(gsroot.empty() && AllIdle())) {
    if (!plat::GetMessage(m, true, 10000)) Die("engine download stalled (" + std::to_string(gsroot.size()) + " left)");
    switch (m.msg) {
      case kMsgUpstream:
      case kMsgResolve:
      case kMsgResolve2:
      case plat::kMsgTimer:
        AsProc(m.msg, m.wparam, m.lparam);
        break;
      default:
        break;
    }
  }
  double t = Since(t0);
  if (engine_runs < 3) engine_cpu[engine_runs++] = ThreadCpu() - cpu0;
  CloseAllUpstream();
  if (ds_msg_done != long(ids.size()))
    Die("engine stored " + std::to_string(ds_msg_done) + " of " + std::to_string(ids.size()) + " (" +
        std::to_string(ds_msg_fail) + " failed)");
  return t;
}

// A served folder with one file per run, and its message-ids.
struct Served {
  std::string dir;
  std::vector<std::vector<std::string>> ids;  // per file
};

Served MakeFiles(const std::string& dir, const std::vector<std::string>& names, size_t count, size_t size) {
  fs::create_directories(dir);
  for (const std::string& n : names) WriteRandom(dir + "/" + n, count * size);
  // nserv_up.sh checks the first NZB in name order; its id lookup fails on a
  // large one (sed into head under pipefail), so a one-segment file sorts first.
  WriteRandom(dir + "/0check.bin", size);
  return {dir, {}};
}

void LoadIds(Served& s, const std::vector<std::string>& names, size_t count) {
  for (const std::string& n : names) {
    s.ids.push_back(NzbIds(s.dir + "/" + n + ".nzb"));
    if (s.ids.back().size() != count)
      Die(n + ".nzb lists " + std::to_string(s.ids.back().size()) + " segments, expected " + std::to_string(count));
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterHeaderRuns();  // the owners the program registers at start-up
  RegisterBodyRuns();
  size_t count = 400, size = 500000;
  int port = 46119, latency = 50;
  std::string tools_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0) count = size_t(std::atol(a.c_str() + 8));
    if (a.rfind("--size=", 0) == 0) size = size_t(std::atol(a.c_str() + 7));
    if (a.rfind("--port=", 0) == 0) port = std::atoi(a.c_str() + 7);
    if (a.rfind("--latency=", 0) == 0) latency = std::atoi(a.c_str() + 10);
    if (a.rfind("--tools=", 0) == 0) tools_arg = a.substr(8);
    if (a == "--nobags") flag_keep_bags = 0;
  }
  if (count == 0 || size == 0) Die("count and size must be positive");
  const std::string tools = ToolsDir(tools_arg);
  char t[] = "/tmp/orvalt-bench-queue-XXXXXX";
  std::string dir = mkdtemp(t);
  // The servers start before the event queue: it changes the signal mask,
  // which child processes would inherit.
  const std::vector<std::string> names = {"one.bin", "eight.bin"}, lat_names = {"late.bin"};
  Served fast = MakeFiles(dir + "/serve", names, count, size);
  Served late = MakeFiles(dir + "/serve-late", lat_names, count, size);
  std::optional<NServ> srv, srv_late;
  srv.emplace(tools, fast.dir, port, size, 0);
  srv_late.emplace(tools, late.dir, port + 1, size, latency);
  LoadIds(fast, names, count);
  LoadIds(late, lat_names, count);

  plat::SetStartDir(dir + "/orvalt");
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Base, plat::Dir::Log, plat::Dir::Hosts,
                 plat::Dir::Msg})
    fs::create_directories(plat::DirPath(d));
  if (!plat::EventsInit()) return 1;
  ResetAllSockets();
  std::strcpy(MyName, "bench");
  down_speed = 0;
  TreeInit();
  if (TreeStart(1) != 0 || AddNewGroup(kGroup, 0, 1, 1) != 0) Die("cannot set up the store");

  Relay relay(port), relay_late(port + 1);
  size_t b1 = 0, b8 = 0, blat = 0;
  const double engine1 = EngineFetch(relay.port(), fast.ids[0], 1, size);
  const double plain1 = PlainFetch(relay.port(), fast.ids[0], 1, 1, &b1);
  const double engine8 = EngineFetch(relay.port(), fast.ids[1], 8, size);
  const double plain8 = PlainFetch(relay.port(), fast.ids[1], 8, 1, &b8);
  const double engine_lat = EngineFetch(relay_late.port(), late.ids[0], 8, size);
  const double plain_lat = PlainFetch(relay_late.port(), late.ids[0], 8, kPipelineDefault, &blat);
  const double mb = double(count * size) / 1e6;
  std::printf("%zu articles of %zu bytes (%.1f MB payload; yEnc on the wire %.1f MB)\n", count, size, mb,
              double(b8) / 1e6);
  std::printf("engine  1 connection    %7.3f s %8.1f MB/s\n", engine1, mb / engine1);
  std::printf("plain   1 connection    %7.3f s %8.1f MB/s\n", plain1, mb / plain1);
  std::printf("engine  8 connections   %7.3f s %8.1f MB/s\n", engine8, mb / engine8);
  std::printf("plain   8 connections   %7.3f s %8.1f MB/s\n", plain8, mb / plain8);
  std::printf("engine  8 conn, %d ms    %7.3f s %8.1f MB/s\n", latency, engine_lat, mb / engine_lat);
  std::printf("plain   8 conn, %d ms    %7.3f s %8.1f MB/s (%d in flight)\n", latency, plain_lat, mb / plain_lat,
              kPipelineDefault);
  std::printf("engine cpu (its thread): 1 conn %.3f s, 8 conn %.3f s, 8 conn %d ms %.3f s; %.0f MB per cpu-second\n",
              engine_cpu[0], engine_cpu[1], latency, engine_cpu[2], mb / engine_cpu[1]);
  std::printf("ratio download_vs_plainfetch_1conn %.2f\n", plain1 / engine1);
  std::printf("ratio download_vs_plainfetch %.2f\n", plain8 / engine8);
  std::printf("ratio download_vs_plainfetch_latency %.2f\n", plain_lat / engine_lat);
  plat::EventsShutdown();
  srv.reset();
  srv_late.reset();
  fs::remove_all(dir);
  return 0;
}
