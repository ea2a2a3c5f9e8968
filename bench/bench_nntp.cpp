// NNTP delivery and posting through the real server binary.
//
// A start folder is filled in-process (a group with 10,000 overview lines and
// stored articles of 2 KB and, every 20th, 500 KB), then build/orvalt serves
// it on a loopback port. 1, 8 and 32 concurrent readers each do GROUP, one
// XOVER of the 10,000 lines and ARTICLE of every stored article; a plain
// loopback socket copy of the same bytes is timed beside them, and, for
// information, a plain server answering one request at a time with replies of
// the same sizes (the floor that round trips set for ARTICLE). One client
// then posts articles over the socket, compared with storing the same
// articles in-process.
//
// Arguments: --server=PATH (default: orvalt beside this program),
// --articles=N (default 400). Ends with "ratio NAME VALUE" lines:
// xover_vs_copy, article_vs_copy (one reader; ARTICLE with 16 commands sent
// ahead, the one-at-a-time figures printed beside it), post_vs_inprocess.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/articles.h"
#include "store/base_data.h"
#include "store/groups.h"
#include "store/tree.h"
#include "store/xover.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
void Quiet(const char*, int) {}

constexpr long kXoverLines = 10000;
constexpr size_t kWindow = 16;  // ARTICLE commands a pipelining reader sends ahead
// Rounds of the one-reader comparison; the median is reported.
constexpr int kRounds = 15;

std::string MakeArticle(long i, const std::string& group, const std::string& id) {
  std::string body;
  if (i % 20 == 19) {
    std::string line(128, 'y');
    while (body.size() < 500000) body += line + "\r\n";
  } else {
    while (body.size() < 1800) body += "A line of text in a discussion, some sixty characters long.\r\n";
  }
  return "From: Poster <poster@bench.example>\r\nNewsgroups: " + group + "\r\nSubject: bench article " +
         std::to_string(i) + "\r\nMessage-ID: " + id + "\r\nDate: 05 Mar 2026 09:04:03 +0100\r\nLines: 30\r\n\r\n" +
         body;
}

// A blocking NNTP client.
struct Client {
  int fd = -1;
  std::string buf;
  size_t pos = 0;
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  bool Fill() {
    if (pos > 0 && pos == buf.size()) buf.clear(), pos = 0;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return true;
  }
  bool Line(std::string& out) {
    for (;;) {
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        out.assign(buf, pos, nl + 1 - pos);
        pos = nl + 1;
        if (pos > (1 << 20)) buf.erase(0, pos), pos = 0;
        return true;
      }
      if (!Fill()) return false;
    }
  }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Sends a command and reads its status line and, for multi-line replies,
  // the data up to the terminating dot. Returns the bytes of data.
  long Cmd(const std::string& c, bool multi, std::string* status = nullptr) {
    Send(c + "\r\n");
    std::string line;
    if (!Line(line)) return -1;
    if (status) *status = line;
    if (!multi || line[0] != '2') return 0;
    long bytes = 0;
    while (Line(line)) {
      if (line == ".\r\n") break;
      bytes += long(line.size());
    }
    return bytes;
  }
};

struct Totals {
  std::atomic<long> xover_lines{0}, articles{0}, bytes{0}, xover_bytes{0};
};

// One reader's session. `xover_secs` gets the time of the XOVER command
// alone and `article_secs` that of the ARTICLE commands; `sizes`, when
// given, the data bytes of each article.
void Reader(int port, const std::vector<std::string>& ids, Totals& t, double* xover_secs, double* article_secs,
            std::vector<long>* sizes = nullptr) {
  Client c(port);
  std::string line;
  c.Line(line);  // greeting
  c.Cmd("GROUP bench.read", false);
  auto t0 = Clock::now();
  long xb = c.Cmd("XOVER 1-" + std::to_string(kXoverLines + 10), true);
  *xover_secs = Seconds(t0);
  t.bytes += xb;
  t.xover_bytes += xb;
  t.xover_lines += kXoverLines;
  auto t1 = Clock::now();
  for (const auto& id : ids) {
    long b = c.Cmd("ARTICLE " + id, true);
    if (sizes) sizes->push_back(b);
    if (b > 0) {
      t.bytes += b;
      ++t.articles;
    }
  }
  *article_secs = Seconds(t1);
  c.Cmd("QUIT", false);
}

// ARTICLE of every id with up to `window` commands sent ahead of the replies
// (pipelining, which the protocol allows): the time is the server's
// delivery, not the round trips of one command at a time. The commands are
// small, so sending ahead never blocks while the replies wait unread.
double PipelinedArticles(int port, const std::vector<std::string>& ids, size_t window, long& bytes) {
  Client c(port);
  std::string line;
  c.Line(line);  // greeting
  c.Cmd("GROUP bench.read", false);
  bytes = 0;
  auto t = Clock::now();
  size_t sent = 0;
  for (size_t done = 0; done < ids.size(); ++done) {
    std::string ahead;
    for (; sent < ids.size() && sent < done + window; ++sent) ahead += "ARTICLE " + ids[sent] + "\r\n";
    if (!ahead.empty()) c.Send(ahead);
    if (!c.Line(line)) break;
    if (line[0] != '2') continue;
    while (c.Line(line) && line != ".\r\n") bytes += long(line.size());
  }
  double secs = Seconds(t);
  c.Cmd("QUIT", false);
  return secs;
}

// A listening socket on a free loopback port (its address in `a`).
int ListenLoopback(sockaddr_in& a) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  return ls;
}

// Plain copy: a loopback server thread sends `bytes` bytes of text lines in
// 64 KB sends, ending with the terminating line; the client reads them with
// the same line reader as the NNTP readers, so only the server side differs.
double PlainCopy(long bytes) {
  sockaddr_in a{};
  int ls = ListenLoopback(a);
  std::string payload;
  std::string line = std::string(168, 'x') + "\r\n";
  while (long(payload.size()) < bytes) payload += line;
  payload += ".\r\n";
  // Sent twice on one connection; the second, on a warm connection like the
  // NNTP reader's, is timed.
  std::thread server([&] {
    int s = ::accept(ls, nullptr, nullptr);
    for (int round = 0; round < 2; ++round) {
      char go;
      if (::recv(s, &go, 1, 0) != 1) break;
      for (size_t off = 0; off < payload.size();) {
        ssize_t n = ::send(s, payload.data() + off, std::min<size_t>(65536, payload.size() - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
    }
    ::close(s);
  });
  Client c(ntohs(a.sin_port));
  std::string l;
  c.Send("g");
  while (c.Line(l) && l != ".\r\n") {
  }
  auto t = Clock::now();
  c.Send("g");
  while (c.Line(l) && l != ".\r\n") {
  }
  double secs = Seconds(t);
  server.join();
  ::close(ls);
  return secs;
}

// The floor of one command at a time: a loopback server thread answers each
// request line with a reply of the next size in `sizes` (text lines and the
// terminating line), read with the same line reader. Timed on a warm
// connection, as above.
double PlainPerRequest(const std::vector<long>& sizes) {
  sockaddr_in a{};
  int ls = ListenLoopback(a);
  std::vector<std::string> replies;
  std::string line = std::string(168, 'x') + "\r\n";
  for (long n : sizes) {
    std::string data;
    while (long(data.size()) < n) data += line;
    replies.push_back("220 0 <plain@bench.example> head and body follows\r\n" + data + ".\r\n");
  }
  std::thread server([&] {
    int s = ::accept(ls, nullptr, nullptr);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[4096];
    for (size_t i = 0; i <= replies.size();) {
      size_t nl = in.find('\n');
      if (nl == std::string::npos) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        continue;
      }
      in.erase(0, nl + 1);
      // The first request warms the connection with the largest reply.
      const std::string& r = i == 0 ? *std::max_element(replies.begin(), replies.end(),
                                                        [](auto& x, auto& y) { return x.size() < y.size(); })
                                    : replies[i - 1];
      for (size_t off = 0; off < r.size();) {
        ssize_t n = ::send(s, r.data() + off, std::min<size_t>(65536, r.size() - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ++i;
    }
    ::close(s);
  });
  Client c(ntohs(a.sin_port));
  c.Cmd("warm", true);
  auto t = Clock::now();
  for (size_t i = 0; i < replies.size(); ++i) c.Cmd("next", true);
  double secs = Seconds(t);
  server.join();
  ::close(ls);
  return secs;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = std::filesystem::path(argv[0]).parent_path() / "orvalt";
  long n = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--server=", 9) == 0) server = argv[i] + 9;
    if (std::strncmp(argv[i], "--articles=", 11) == 0) n = std::atol(argv[i] + 11);
  }
  server = std::filesystem::absolute(server);
  char t[] = "/tmp/orvalt-bench-nntp-XXXXXX";
  if (!mkdtemp(t)) return 1;
  std::string dir = t;
  int port = FreePort();
  {
    std::ofstream ini(dir + "/orvalt.ini", std::ios::binary);
    ini << "[server]\r\nMyName=bench\r\nserver_act=1\r\nbind_nntp=127.0.0.1\r\nMyNNTP=" << port << "\r\nMyHTTP=0\r\n";
  }

  // Fill the store in-process: headers, then articles, as a fetch run would.
  plat::SetStartDir(dir);
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Base, plat::Dir::Log})
    std::filesystem::create_directories(plat::DirPath(d));
  SetLogSink(Quiet);
  InitFiles();
  InitMemory();
  TreeStart(0);
  AddNewGroup("bench.read", 1, 0, 0);
  AddNewGroup("bench.post", 1, 0, 0);
  AddNewGroup("bench.local", 1, 0, 0);
  BaseInit();
  std::vector<std::string> ids;
  std::string batch = "Server: bench.example\r\nNewsgroup: bench.read\r\n";
  for (long i = 0; i < kXoverLines; ++i) {
    std::string id = "<read" + std::to_string(i) + "@bench.example>";
    if (i < n) ids.push_back(id);
    batch += std::to_string(i + 1) + "\tbench article " + std::to_string(i) +
             "\tPoster <poster@bench.example>\t05 Mar 2026 09:04:03 +0100\t" + id + "\t\t2100\t30\r\n";
  }
  std::string batch_file = GroupFile("bench.read", "fill.xov");
  plat::WriteFileAtomic(batch_file, batch, 0644, false);
  XmanAddNew(batch_file.c_str(), 0);
  std::string tmp = plat::PathIn(plat::Dir::Temp, "fill.tmp");
  long article_bytes = 0;
  for (long i = 0; i < n; ++i) {
    std::string text = MakeArticle(i, "bench.read", ids[size_t(i)]);
    article_bytes += long(text.size());
    plat::WriteFileAtomic(tmp, text, 0644, false);
    XmanAddArticle("bench.read", tmp.c_str(), ids[size_t(i)]);
  }
  // In-process posting rate, for the posting goal.
  auto tp = Clock::now();
  for (long i = 0; i < n; ++i) {
    std::string id = "<local" + std::to_string(i) + "@bench.example>";
    plat::WriteFileAtomic(tmp, MakeArticle(i, "bench.local", id), 0644, false);
    XmanPostArticle("bench.local", tmp.c_str(), id);
  }
  double inprocess_post = double(n) / Seconds(tp);
  BaseShutdown();
  GroupDataWriteAll();
  TreeStop();
  plat::WriteFileAtomic(plat::PathIn(plat::Dir::Data, "shutdown.ini"), "[shutdown]\r\n");

  pid_t pid = 0;
  std::string out = dir + "/stdout.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string cwd_arg = dir;
  char* args[] = {const_cast<char*>(server.c_str()), nullptr};
  if (chdir(dir.c_str()) != 0 || posix_spawn(&pid, server.c_str(), &fa, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    Client probe(port);
    if (probe.fd >= 0) break;
    usleep(50000);
  }

  std::printf("articles %ld (%.1f MB), overview lines %ld\n", n, double(article_bytes) / 1048576.0, kXoverLines);
  // One reader, many rounds each beside its own plain copy; the median ratio
  // counts (single transfers take milliseconds and the machine is shared).
  std::vector<double> xr, ar, sr, lr;
  for (int round = 0; round < kRounds; ++round) {
    Totals tot;
    double xsecs = 0, asecs = 0;
    std::vector<long> sizes;
    Reader(port, ids, tot, &xsecs, &asecs, &sizes);
    long xbytes = long(tot.xover_bytes);
    long abytes = long(tot.bytes) - xbytes;
    long pbytes = 0;
    double psecs = PipelinedArticles(port, ids, kWindow, pbytes);
    double copy_x = PlainCopy(xbytes), copy_a = PlainCopy(abytes), serial_a = PlainPerRequest(sizes);
    if (pbytes != abytes) std::fprintf(stderr, "pipelined ARTICLE read %ld bytes, one at a time %ld\n", pbytes, abytes);
    xr.push_back(copy_x / xsecs);
    ar.push_back(copy_a / psecs);
    sr.push_back(serial_a / asecs);
    lr.push_back(copy_a / asecs);
    if (round == 0)
      std::printf(
          " 1 reader:  %9.0f overview lines/s  %8.0f articles/s; plain copy %.1f MB/s (overview bytes), "
          "%.1f MB/s (article bytes)\n",
          double(tot.xover_lines) / xsecs, double(tot.articles) / asecs, double(xbytes) / 1048576.0 / copy_x,
          double(abytes) / 1048576.0 / copy_a);
  }
  std::sort(xr.begin(), xr.end());
  std::sort(ar.begin(), ar.end());
  std::sort(sr.begin(), sr.end());
  std::sort(lr.begin(), lr.end());
  double xover_one = xr[xr.size() / 2], article_one = ar[ar.size() / 2];
  // Information beside the ratios: ARTICLE one command at a time, against
  // the plain copy and against a plain server that also answers one command
  // at a time (round trips between two processes decide those).
  std::printf(
      " 1 reader:  ARTICLE %zu commands ahead at %.2f of the plain copy; one at a time at %.2f of it, and at "
      "%.2f of a plain server answering one request at a time (medians)\n",
      kWindow, article_one, lr[lr.size() / 2], sr[sr.size() / 2]);

  for (int readers : {1, 8, 32}) {
    Totals tot;
    std::vector<std::thread> th;
    std::vector<double> xs(static_cast<size_t>(readers)), as(static_cast<size_t>(readers));
    auto t0 = Clock::now();
    for (int r = 0; r < readers; ++r)
      th.emplace_back(Reader, port, std::cref(ids), std::ref(tot), &xs[size_t(r)], &as[size_t(r)], nullptr);
    for (auto& x : th) x.join();
    double secs = Seconds(t0);
    std::printf("%2d readers: %8.1f MB/s in all (%ld overview lines, %ld articles in %.3f s)\n", readers,
                double(tot.bytes) / 1048576.0 / secs, long(tot.xover_lines), long(tot.articles), secs);
  }

  // Posting over the socket from one client.
  double post_rate = 0;
  {
    Client c(port);
    std::string line, status;
    c.Line(line);
    auto t1 = Clock::now();
    long ok = 0;
    for (long i = 0; i < n; ++i) {
      std::string id = "<post" + std::to_string(i) + "@bench.example>";
      c.Cmd("POST", false, &status);
      if (status.rfind("340", 0) != 0) break;
      c.Send(MakeArticle(i, "bench.post", id) + ".\r\n");
      if (c.Line(status) && status.rfind("240", 0) == 0) ++ok;
    }
    post_rate = double(ok) / Seconds(t1);
    std::printf("posting: %.0f articles/s over the socket (%ld accepted), %.0f in-process\n", post_rate, ok,
                inprocess_post);
    c.Cmd("QUIT", false);
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::printf("ratio xover_vs_copy %.2f\n", xover_one);
  std::printf("ratio article_vs_copy %.2f\n", article_one);
  std::printf("ratio post_vs_inprocess %.2f\n", inprocess_post > 0 ? post_rate / inprocess_post : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
