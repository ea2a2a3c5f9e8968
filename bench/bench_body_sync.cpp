// The synchronous body pass against a plain one-at-a-time fetch.
//
// A loopback server thread answers the login, GROUP and every "ARTICLE <id>"
// with one article of the given size (128-character lines, some
// dot-stuffed, a header with Path and the asked Message-ID but no Lines),
// status line and data in one write. The engine runs the real pass: a
// request connection for host 1 logged in by the session engine, pass mode
// 8 over "GetFile.txt" with N list entries, each article read line by line
// while events are let through, the Path rewritten, the line count added,
// written to "temp.ntx" and stored into its group (message-id index,
// article file, overview), and the job file rewritten at the end. Beside
// it, in the same run and from the same server, a plain blocking client
// sends ARTICLE, reads to the final dot and writes each article to a file
// of its own, one command at a time as the pass does. Each is run three
// times, interleaved (new message-ids every run); the best time counts.
//
// Arguments: --count=N (default 1000), --size=BYTES per article (default
// 50000). Ends with "ratio bodypass_vs_plain VALUE" (plain time over pass
// time).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/loopback_server.h"
#include "conn/slots.h"
#include "core/messages.h"
#include "core/pump.h"
#include "core/settings.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/tree.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/request.h"
#include "upstream/sessions/session.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char kGroup[] = "alt.bench.bodies";

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_body_sync: %s\n", why.c_str());
  std::_Exit(1);
}

std::string Body(size_t size) {
  std::string body, line(126, 'x');
  for (int i = 0; body.size() < size; ++i) {
    std::string l = line;
    if (i % 50 == 7) l[0] = l[1] = '.';  // a stuffed dot now and then
    body += l + "\r\n";
  }
  return body;
}

// One connection: the login, then GROUP and ARTICLE until QUIT.
void Serve(int c, const std::string& body) {
  auto send = [c](const std::string& s) { return bench::LoopbackServer::WriteAll(c, s); };
  if (!send("200 bench server ready\r\n")) return;
  std::string buf;
  char tmp[4096];
  for (;;) {
    size_t lf;
    while ((lf = buf.find('\n')) == std::string::npos) {
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, size_t(n));
    }
    std::string cmd = buf.substr(0, lf);
    buf.erase(0, lf + 1);
    if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    std::string verb = cmd.substr(0, cmd.find(' '));
    for (char& ch : verb) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    bool ok = true;
    if (verb == "article") {
      std::string id = cmd.substr(8);
      ok = send("220 0 " + id + "\r\nPath: bench.example!not-for-mail\r\nFrom: b@bench.example\r\nNewsgroups: " +
                kGroup + "\r\nSubject: bench\r\nMessage-ID: " + id + "\r\n\r\n" + body + ".\r\n");
    } else if (verb == "group") {
      ok = send("211 1000000 1 1000000 " + std::string(kGroup) + "\r\n");
    } else if (verb == "quit") {
      send("205 bye\r\n");
      return;
    } else {
      ok = send("200 ok\r\n");
    }
    if (!ok) return;
  }
}

std::vector<std::string> Ids(int run, size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 1; i <= count; ++i) ids.push_back("<r" + std::to_string(run) + "." + std::to_string(i) + "@bench>");
  return ids;
}

// The pass over `ids`: seconds.
double Pass(const std::vector<std::string>& ids) {
  const std::string getfile = plat::PathIn(plat::Dir::Data, "GetFile.txt");
  std::string text;
  for (const std::string& id : ids) text += "[" + std::string(kGroup) + "]\r\n{400 lines}\r\n" + id + "\r\n";
  if (!plat::WriteFileAtomic(getfile, text, 0644, false)) Die("cannot write GetFile.txt");
  auto t0 = Clock::now();
  if (HeaderRequestRun(1, "", kJobHeaders, 8) != 0) Die("no request run");
  // The pass runs inside the handler of the login's last reply; the file is
  // empty once everything is stored.
  while (plat::FileSize(getfile) != 0)
    if (!Pump(10000)) Die("the pass stalled");
  double t = Since(t0);
  CloseAllUpstream();
  return t;
}

// The plain fetch: ARTICLE, read to the dot, write a file; seconds.
double Plain(const bench::LoopbackServer& srv, const std::vector<std::string>& ids, const std::string& dir) {
  fs::create_directories(dir);
  auto t0 = Clock::now();
  int c = srv.Connect();
  std::string buf;
  char tmp[65536];
  auto fill = [&] {
    ssize_t n = read(c, tmp, sizeof tmp);
    if (n <= 0) Die("plain fetch: connection ended");
    buf.append(tmp, size_t(n));
  };
  auto line = [&] {
    size_t p;
    while ((p = buf.find("\r\n")) == std::string::npos) fill();
    std::string l = buf.substr(0, p);
    buf.erase(0, p + 2);
    return l;
  };
  line();
  bench::LoopbackServer::WriteAll(c, "GROUP " + std::string(kGroup) + "\r\n");
  line();
  int k = 0;
  for (const std::string& id : ids) {
    bench::LoopbackServer::WriteAll(c, "ARTICLE " + id + "\r\n");
    if (line().compare(0, 3, "220") != 0) Die("plain fetch: no article");
    size_t end;
    while ((end = buf.find("\r\n.\r\n")) == std::string::npos) fill();
    FILE* f = std::fopen((dir + "/" + std::to_string(++k) + ".ntx").c_str(), "wb");
    if (!f || std::fwrite(buf.data(), 1, end + 2, f) != end + 2 || std::fclose(f) != 0) Die("plain fetch: write");
    buf.erase(0, end + 5);
  }
  bench::LoopbackServer::WriteAll(c, "QUIT\r\n");
  close(c);
  return Since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterHeaderRuns();  // the owners the program registers at start-up
  RegisterBodyRuns();
  size_t count = 1000, size = 50000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0) count = size_t(std::atol(a.c_str() + 8));
    if (a.rfind("--size=", 0) == 0) size = size_t(std::atol(a.c_str() + 7));
  }
  if (count == 0 || size == 0) Die("count and size must be positive");
  char t[] = "/tmp/orvalt-bench-bodysync-XXXXXX";
  const std::string dir = mkdtemp(t);
  const std::string body = Body(size);
  bench::LoopbackServer srv([&body](int c) { Serve(c, body); });

  plat::SetStartDir(dir + "/orvalt");
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Base, plat::Dir::Log, plat::Dir::Hosts,
                 plat::Dir::Msg, plat::Dir::Bag})
    fs::create_directories(plat::DirPath(d));
  if (!plat::EventsInit()) return 1;
  ResetAllSockets();
  SetMessageHandler(kMsgUpstream, [](uint32_t m, uintptr_t w, intptr_t l) { AsProc(m, w, l); });
  SetMessageHandler(kMsgResolve, [](uint32_t m, uintptr_t w, intptr_t l) { AsProc(m, w, l); });
  SetMessageHandler(kMsgRequest, RequestMessage);
  SetMessageHandler(kMsgRequest2, RequestMessage);
  std::strcpy(MyName, "bench");
  flag_keep_bags = 0;
  TreeInit();
  if (TreeStart(1) != 0 || AddNewGroup(kGroup, 0, 1, 1) != 0) Die("cannot set up the store");
  for (int n = 1; n <= MAXHOST; ++n) ResetHost(n);
  MAXHOST = 1;
  host[1].name = host[1].ips = "127.0.0.1";
  host[1].port = srv.port();
  host[1].mode = kHostUsenet;

  double pass = 1e9, plain = 1e9;
  for (int run = 0; run < 3; ++run) {
    pass = std::min(pass, Pass(Ids(run, count)));
    plain = std::min(plain, Plain(srv, Ids(run, count), dir + "/plain" + std::to_string(run)));
  }
  const double mb = double(count) * double(body.size()) / 1e6;
  std::printf("body pass:   %zu articles of %zu bytes, %.3f s, %.0f articles/s, %.1f MB/s\n", count, size, pass,
              double(count) / pass, mb / pass);
  std::printf("plain fetch: %zu articles of %zu bytes, %.3f s, %.0f articles/s, %.1f MB/s\n", count, size, plain,
              double(count) / plain, mb / plain);
  std::printf("ratio bodypass_vs_plain %.2f\n", plain / pass);
  fs::remove_all(dir);
  return 0;
}
