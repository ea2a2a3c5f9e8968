// Header retrieval against a plain socket read.
//
// A loopback server thread holds one XOVER reply of N overview lines (default
// 1,000,000) in memory and answers GROUP and XOVER on every connection,
// closing it after the XOVER data. The engine fetches through the real code:
// the per-group method on an upstream slot (GROUP, CalcRange, XOVER, the data
// path in state 800, the ".xov.tmp" file, its final name and the high-water
// marks), with the events of the real queue. Beside it, in the same run and
// from the same server, a plain client sends XOVER and reads the same bytes
// into a file with reads of 8192 bytes (the engine's largest read), and
// once with reads of 64 KB. Each is run three times, interleaved;
// the best time counts.
//
// Then the synchronous pass over the same reply: the socket read line by
// line, each line parsed, the pass's overview file written and filed into the
// group store with XmanAddAll (header file, index and message-id tree).
//
// Arguments: --lines=N. Ends with "ratio fetch_vs_read VALUE" (against the
// 8192-byte read) and
// "ratio fetch_and_file_vs_read VALUE".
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
#include "upstream/sessions/session.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kGroup[] = "alt.bench.headers";

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Answers GROUP, and after XOVER sends the whole overview reply and hangs up.
class Server : public bench::LoopbackServer {
 public:
  Server(const std::string* data, long count)
      : bench::LoopbackServer([data, count](int c) { Serve(c, *data, count); }) {}

 private:
  static void Serve(int c, const std::string& data, long count) {
    std::string line;
    char ch;
    while (read(c, &ch, 1) == 1) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (line.compare(0, 5, "group") == 0) {
        WriteAll(c, "211 " + std::to_string(count) + " 1 " + std::to_string(count) + " " + kGroup + "\r\n");
      } else if (line.compare(0, 5, "xover") == 0) {
        WriteAll(c, data);
        return;
      } else {
        WriteAll(c, "500 what?\r\n");
      }
      line.clear();
    }
  }
};

std::string MakeReply(long lines) {
  std::string r = "224 overview follows\r\n";
  r.reserve(size_t(lines) * 170);
  char l[512];
  for (long i = 1; i <= lines; ++i) {
    int n =
        std::snprintf(l, sizeof l,
                      "%ld\tSome subject of a binary post [%ld/97] \"file.part%ld.rar\" yEnc (1/50)\tposter@example."
                      "com (Poster)\t01 Jan 2024 10:00:00 +0000\t<part%ld.bench@example.com>\t\t391234\t3001\t"
                      "Xref: bench alt.bench.headers:%ld\r\n",
                      i, i % 97, i, i, i);
    r.append(l, size_t(n));
  }
  r += ".\r\n";
  return r;
}

void Claim(const Server& srv) {
  int fd = srv.Connect();
  if (plat::Watch(fd, kMsgUpstream, plat::kRead | plat::kClose) != 0) std::exit(1);
  ResetSocket(1);
  cs[1].sUse = 1;
  cs[1].sMode = kSlotUpstream;
  cs[1].sAction = kAsDownload;
  cs[1].sId = fd;
  cs[1].asHostName = "127.0.0.1";
  as[1].as_newsgroup = "No.Group.Selected";
  cs[1].as_servernumber = 0;
  as[1].as_orvaltflag = 0;
  as[1].as_downmode = kJobHeaders;
  cs[1].sTrafin = 0;
}

void Forget() {
  plat::RemoveFile(HighFilePath("127.0.0.1"));
  std::string dir = GroupDir(kGroup);
  for (const std::string& f : plat::ScanDir(dir, "*.xov*", plat::ScanKind::Files))
    plat::RemoveFile(plat::JoinPath(dir, f));
}

double FetchRun(const Server& srv) {
  Forget();
  auto t0 = Clock::now();
  Claim(srv);
  as[1].asModeHdr = 1;
  StartXhdr(1);
  plat::Message m;
  while (cs[1].sUse > 0 && cs[1].asMode != kAsIdle && cs[1].asMode != kAsMwait) {
    if (!plat::GetMessage(m, true, 5000)) {
      std::fprintf(stderr, "fetch did not finish (state %d)\n", cs[1].asMode);
      std::exit(1);
    }
    if (m.msg == kMsgUpstream || m.msg == plat::kMsgTimer) AsProc(m.msg, m.wparam, m.lparam);
  }
  double t = Since(t0);
  CloseAllUpstream();
  return t;
}

double SyncRun(const Server& srv) {
  Forget();
  auto t0 = Clock::now();
  Claim(srv);
  cs[1].asMode = kAsSyncXover;
  if (AutoMain(1) != 0) {
    std::fprintf(stderr, "synchronous pass failed\n");
    std::exit(1);
  }
  double t = Since(t0);
  CloseAllUpstream();
  return t;
}

void ToAsProc(uint32_t msg, uintptr_t w, intptr_t l) { AsProc(msg, w, l); }

}  // namespace

int main(int argc, char** argv) {
  RegisterHeaderRuns();  // the owners the program registers at start-up
  RegisterBodyRuns();
  long lines = 1000000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--lines=", 8) == 0) lines = std::atol(argv[i] + 8);
  char t[] = "/tmp/orvalt-bench-headers-XXXXXX";
  std::string dir = mkdtemp(t);
  plat::SetStartDir(dir);
  for (auto d : {plat::Dir::Data, plat::Dir::Server, plat::Dir::Temp, plat::Dir::Hosts, plat::Dir::Log})
    std::filesystem::create_directories(plat::DirPath(d));
  if (!plat::EventsInit()) return 1;
  SetMessageHandler(kMsgUpstream, ToAsProc);
  ResetAllSockets();
  std::strcpy(MyName, "bench");
  down_speed = 0;
  max_firstcontact = 0;  // the whole reply
  xmax = lines;
  flag_keep_headers = 0;
  TreeInit();
  if (TreeStart(1) != 0 || AddNewGroup(kGroup, 0, 1, 1) != 0) {
    std::fprintf(stderr, "cannot set up the store\n");
    return 1;
  }

  const std::string reply = MakeReply(lines);
  const double size_mb = double(reply.size()) / 1e6;
  Server srv(&reply, lines);
  const std::string plain = dir + "/plain.txt";
  double fetch = 1e9, read8 = 1e9, read64 = 1e9;
  for (int round = 0; round < 3; ++round) {
    fetch = std::min(fetch, FetchRun(srv));
    if (HighRead("127.0.0.1", "High", kGroup) != lines) {
      std::fprintf(stderr, "fetch did not complete the group\n");
      return 1;
    }
    read8 = std::min(read8, srv.PlainFetch("xover 1-\r\n", plain, 8192));
    std::filesystem::remove(plain);
    read64 = std::min(read64, srv.PlainFetch("xover 1-\r\n", plain, 65536));
    std::filesystem::remove(plain);
  }
  // The fetched files were counted for the analysis, which would take them;
  // the store files the synchronous pass's batch only when none wait.
  grp[GetGroupNumber(kGroup)].grp_newxover = 0;
  double sync = SyncRun(srv);
  if (HighRead("127.0.0.1", "High", kGroup) != lines || grp[GetGroupNumber(kGroup)].grp_headanz < lines) {
    std::fprintf(stderr, "synchronous pass did not file the group (%ld headers)\n",
                 grp[GetGroupNumber(kGroup)].grp_headanz);
    return 1;
  }
  std::printf("reply %.1f MB, %ld lines\n", size_mb, lines);
  std::printf("engine fetch        %7.3f s %10.0f lines/s\n", fetch, double(lines) / fetch);
  std::printf("plain read 8192     %7.3f s %10.0f lines/s\n", read8, double(lines) / read8);
  std::printf("plain read 65536    %7.3f s %10.0f lines/s\n", read64, double(lines) / read64);
  std::printf("fetch and file      %7.3f s %10.0f lines/s\n", sync, double(lines) / sync);
  std::printf("ratio fetch_vs_read64k %.2f\n", read64 / fetch);
  std::printf("ratio fetch_vs_read %.2f\n", read8 / fetch);
  std::printf("ratio fetch_and_file_vs_read %.2f\n", read8 / sync);
  plat::EventsShutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
