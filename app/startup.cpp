// The life of the process: start-up in its fixed order, the message loop,
// and the ordered shutdown with its exit codes (0 regular, 9 quick exit or
// fatal, 8 socket layer failure, 3 a listener could not be opened, 1 no
// settings file).
//
// Marker files: "lock.dat" in the start folder carries the instance lock for
// the whole run (a lock held by another process is never removed);
// "shutdown.ini" in the data folder marks a regular shutdown and is deleted at
// the next start.
#include "app/lifecycle.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/console.h"
#include "app/dispatch.h"
#include "conn/output.h"
#include "conn/slot_timers.h"
#include "conn/slots.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/pump.h"
#include "core/question.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "decode/bags.h"
#include "pictures/pictures.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "reader/reader.h"
#include "server/access.h"
#include "server/deliver.h"
#include "server/listen.h"
#include "server/post.h"
#include "services/services.h"
#include "store/articles.h"
#include "store/base_data.h"
#include "store/groups.h"
#include "store/maintenance.h"
#include "store/tree.h"
#include "store/xover.h"
#include "upstream/bodies/bag_import.h"
#include "upstream/bodies/queue.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/traffic.h"

int history_rebuild_failed = 0;
int irregular_check_done = 0;

namespace {

int lock_fd = -1;
bool lock_held = false;
bool traffic_loaded = false;
bool shutdown_mark_at_launch = false;

bool TryLock() {
  if (lock_fd < 0) lock_fd = plat::OpenLockFile(plat::PathIn(plat::Dir::Start, "lock.dat"));
  lock_held = plat::TryLock(lock_fd);
  return lock_held;
}

void ReleaseLock() {
  if (!lock_held) return;
  plat::CloseLockFile(lock_fd, plat::PathIn(plat::Dir::Start, "lock.dat"));
  lock_fd = -1;
  lock_held = false;
}

// Signals arrive on a thread of their own and become messages of the queue.
void SignalThread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    plat::PostMsg(kMsgSignal, uintptr_t(sig), 0);
  }
}

void BlockSignals(sigset_t& set) {
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a write fail (EFBIG, handled like a full disk)
  // instead of ending the server.
  std::signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ShutdownMark() {
  std::string text = "[shutdown]\r\ntime=" + CreateNetDate() + "\r\n";
  plat::WriteFileAtomic(plat::PathIn(plat::Dir::Data, "shutdown.ini"), text);
}

void IrregularShutdownCheck() {
  if (aDsp) print("Detect proper shutdown\r\n");
  irregular_check_done = 1;
  std::string mark = plat::PathIn(plat::Dir::Data, "shutdown.ini");
  if (plat::FileExists(mark)) {
    plat::RemoveFile(mark);
    return;
  }
  // A store whose index was only made by this start has never run: there is
  // no earlier shutdown to judge and nothing to verify.
  if (tree1_created) {
    print("New data folder: no earlier run to check.\r\n");
    return;
  }
  wprint("Last shutdown was not regular.\r\n");
  switch (fRepair) {
    case 0:
      if (Ask("Last shutdown was not regular. \r\n\r\n Run intensive database test NOW ??\r\n",
              "Orvalt - Database test", kBtnYesNo, kAnsNo) == kAnsYes)
        VerifyStart(1);
      else
        database_corrupt |= 1;
      break;
    case 1:
      wprint("Automatic start of database verification\r\n");
      VerifyStart(0);
      break;
    case 2:
      wprint("Last shutdown was not regular. Intensive database test started...\r\n");
      VerifyStart(2);
      break;
    default:
      database_corrupt |= 1;
      eprint("Unknown value in 'fRepair' (0..2):  [%d] ignored.\r\n", int(fRepair));
  }
}

bool ObtainServerName() {
  if (MyName[0]) return true;
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return false;
  std::snprintf(MyName, sizeof MyName, "%s", name);
  first_start = true;
  WppS("server", "MyName", MyName);
  return true;
}

// Where the shutdown starts: the whole way (threads, group data) or only at
// the closing of the store, for a start-up that ended before the store ran.
enum class Stop { None, Full, StoreOnly };

// Exit code of a start that could not open a listener.
constexpr int kExitNoListener = 3;

// The ordered shutdown. Returns the exit code, or -1 when the exit was taken
// back.
int Shutdown(Stop from) {
  if (from == Stop::Full) {
    while (thread_counter.load() != 0) {
      int a = window_exitflag == 2 ? kAnsIgnore
                                   : Ask("There are still active threads.\r\nExit is not recommended!", "Orvalt-Exit",
                                         kBtnAbortRetryIgnore, kAnsIgnore);
      if (a == kAnsRetry) continue;
      if (a == kAnsAbort) {
        window_exitflag = 0;
        stop_sucking = 0;
        return -1;
      }
      eprint("Orvalt terminated with active threads.\r\n");
      // Resolver threads are detached; their late results are dropped.
      for (int i = 0; i < 2; ++i) {
        while (MessageTest() == 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      break;
    }
  }
  if (from == Stop::Full) {
    GroupDataWriteAll();  // window positions have nothing to save here
  }
  // The store and the totals.
  TreeStop();
  print("TreeStop done.\r\n");
  if (traffic_loaded) VolumeSave();
  BaseShutdown();
  // Only a run that checked (or found) the regular-shutdown mark may leave one.
  if ((irregular_check_done || shutdown_mark_at_launch) && !history_rebuild_failed) ShutdownMark();
  // The last log lines; the console goes.
  if (error_active & 1) eprint("----------> Server shutdown (informative event)\r\n\r\n");
  if (error_active & 2) wprint("----------> Server shutdown (informative warning)\r\n\r\n");
  print("----------> Server shutdown\r\n\r\n");
  ConsoleStop();
  ReleaseLock();
  return window_exitflag == 2 ? 9 : 0;
}

// The lower layers reach the ones above only through these.
void RegisterHooks() {
  RegisterHandlers();
  AddSlotEndHook(PostSlotEnd);  // an unfinished posting goes before the reader entry
  AddSlotEndHook(HostReaderSlotEnd);
  RegisterServerSlotTimers();
  OnInactivity(kSlotUpstream, AsTimeout);  // a quiet upstream session ends its own way
  RegisterHeaderRuns();
  RegisterBodyRuns();
  SetArticleHooks(ReaderNewArticle, FeedArticle);
  SetServerBitLookup(HostServerBit);
  SetShareAdmission(AdmitSharedConnection);
  order_download_handler = QueueOrderNow;
  SetContactChecks([](const char* name) { return CheckFriends(0, name, 1) != 0; },
                   [](const char* name) { return CheckTrolls(0, name, 1) != 0; });
}

}  // namespace

void GetHostID(bool quiet) {
  uint32_t bind = IpsToIp(bind_nntp);
  if (bind & 0xFF) {
    local_ips = IpToIps(bind);
    return;
  }
  std::string first, online;
  local_ip_list.clear();
  for (uint32_t ip : plat::LocalAddresses()) {
    std::string text = IpToIps(ip);
    if (!local_ip_list.empty()) local_ip_list += ",";
    local_ip_list += text;
    bool loop = (ip & 0xFF) == 127;
    if (first.empty() && !loop) first = text;
    if (online_detect && !loop && ip != 0 && std::strstr(online_ignore, ("," + text + ",").c_str()) == nullptr &&
        text.rfind("192.168.", 0) != 0 && text.rfind("172.16.", 0) != 0 && online.empty())
      online = text;
  }
  online_state = online.empty() ? 0 : 1;
  if (!online.empty()) first = online;
  if (first.empty() && !local_ip_list.empty()) first = local_ip_list.substr(0, local_ip_list.find(','));
  if (first.empty()) {
    // No interface address: ask the routing table.
    if (uint32_t ip = plat::RouteSourceAddress()) first = IpToIps(ip);
  }
  local_ips = first.empty() ? "127.0.0.1" : first;
  if (!quiet && aDsp) print("Local addresses: %s\r\n", local_ip_list.c_str());
}

int RequestShutdown() {
  if (post_in_progress &&
      Ask("Someone posts actually to the server!\r\nTerminate ?", "Shutdown", kBtnYesNoCancel, kAnsNo) != kAnsYes)
    return 1;
  if (suck_in_progress &&
      Ask("The server is actually downloading groups!\r\nTerminate ?", "Shutdown", kBtnYesNoCancel, kAnsNo) != kAnsYes)
    return 1;
  if (CalcClients() > 0 && Ask("Someone downloads actually from this server!\r\nTerminate ?", "Shutdown",
                               kBtnYesNoCancel, kAnsNo) != kAnsYes)
    return 1;
  return 0;
}

void LoggingWrite() {
  std::string text;
  int n = 0;
  for (int h = 1; h <= MAXHOST; ++h) {
    if (host[h].mode != kHostPeer && host[h].mode != kHostWatch) continue;
    char line[1200];
    std::snprintf(line, sizeof line, "/%s|%s:%d\\%s\r\n", host[h].ips.c_str(), host[h].name.c_str(), host[h].port,
                  host[h].groups.c_str());
    text += line;
    ++n;
  }
  std::string path = plat::PathIn(plat::Dir::Data, "logging.txt");
  if (n == 0) {
    plat::RemoveFile(path);
  } else if (!plat::WriteFileAtomic(path, text)) {
    eprint("LoggingWrite(): Cannot create file (%s) [code:%d]\r\n", path.c_str(), errno);
    return;
  }
  if (iDsp) print("LoggingWrite(): %d hosts written.\r\n", n);
}

void LoggingRead() {
  print("Logging Read()\r\n");
  if (vfyTimer8 < 0) {
    print("LoggingRead disabled.Timer8 is negative\r\n");
    return;
  }
  std::string path = plat::PathIn(plat::Dir::Data, "logging.txt");
  std::string text;
  if (!plat::ReadFile(path, text)) return;
  int count = 0;
  for (std::string line : plat::SplitLines(text)) {
    if (line.size() > 8000) line.resize(8000);
    print("Logging: (%s)\r\n", line.c_str());
    size_t bar = line.find('|');
    size_t bs = bar == std::string::npos ? bar : line.find('\\', bar);
    if (line.empty() || line[0] != '/' || bs == std::string::npos) continue;
    std::string ips = line.substr(1, bar - 1);
    std::string name = line.substr(bar + 1, bs - bar - 1);
    std::string groups = line.substr(bs + 1);
    int port = int(portNntp);
    if (size_t colon = name.rfind(':'); colon != std::string::npos) {
      std::string num = name.substr(colon + 1);
      if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos) {
        port = std::atoi(num.c_str());
        name.resize(colon);
      }
    }
    // A restored peer was verified in another run: it is verified again.
    if (HostAdd(name.c_str(), ips.c_str(), port, groups.c_str(), kHostWatch) != 0) {
      eprint("LoggingRead(): Error in HostAdd()\r\n");
      break;
    }
    int h = LastHostAdded();
    VolumeReadHost(h);
    bool self = name == MyName && port == MyNNTP;
    if (!self) {
      ++count;
      host[h].timer = count + (vfyTimer8 != 0 ? vfyTimer8 : 1);
      ++host_timers_running;
    } else {
      host[h].mode = kHostPeer;
    }
  }
  std::string old = path + ".old";
  plat::RemoveFile(old);
  plat::MoveNoReplace(path, old);
}

int WinMain(int argc, char** argv) {
  RegisterHooks();
  sigset_t sigs;
  BlockSignals(sigs);
  InitFiles();
  InitMemory();
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    std::fprintf(stderr, "! Error in GetCurrentDirectory !\n");
    return 9;
  }
  plat::SetStartDir(cwd);
  // A running instance owns log.tmp: a second one only adds to it.
  if (!TryLock()) LogSetGuest(true);
  LogStart();
  std::string cmdline;
  for (int i = 1; i < argc; ++i) cmdline += (i > 1 ? " " : "") + std::string(argv[i]);
  print("Orvalt-Server %s (%s)\r\n", kVersion, MyName[0] ? MyName : "unnamed");
  print("CommandLine: (%s)\r\n", cmdline.c_str());

  // The command line.
  if (cmdline.empty()) {
    print("Using: 'orvalt.ini'\r\n");
  } else if (cmdline[0] == '*') {
    special_mode = 2;
  } else {
    cmdline_ini = cmdline.substr(0, cmdline.find(' '));
    special_mode = 1;
    print("Using INI-File: %s\r\n", cmdline_ini.c_str());
  }

  // The [default] settings and their folders.
  if (!ReadDefaultSettings()) {
    print("Cannot start without the ORVALT.INI - file !\r\n");
    Notify("Cannot start without ORVALT.INI - file !", "Orvalt");
    LogStop();
    return 1;
  }

  // The event queue.
  print("Starting the event queue... ");
  if (!plat::EventsInit()) {
    print("failed: %ld\r\n", long(errno));
    LogStop();
    return 8;
  }
  print("done.\r\n");
  std::thread(SignalThread, sigs).detach();

  int code = 0;
  {
    // The single-instance lock.
    while (!lock_held) {
      int a = Ask("Orvalt already started!\r\n\r\nContinue startup? (not recommended)", "Orvalt: Startup",
                  kBtnAbortRetryIgnore, kAnsAbort);
      if (a == kAnsRetry && TryLock()) break;
      if (a == kAnsRetry) continue;
      if (a == kAnsIgnore) eprint("Another instance holds the lock; two instances must not share one store.\r\n");
      print("Startup aborted: another instance is running.\r\n");
      LogStop();
      return 1;
    }
    LogSetGuest(false);
    shutdown_mark_at_launch = plat::FileExists(plat::PathIn(plat::Dir::Data, "shutdown.ini"));
    code = WindowTest();
  }
  if (code >= 0) {
    print("WindowTest terminated.\r\n");
    plat::EventsShutdown();
    print("WSACleanup done.\r\n");
  }
  TickThreadStop();
  LogStop();
  return code < 0 ? 9 : code;
}

int WindowTest() {
  // Run-time state.
  download_status = "Download: inactive";
  sMax = 90;
  ResetAllSockets();
  for (int h = 0; h <= kHostLimit; ++h) host[h].timer = 0, host[h].mode = kHostFree;
  conprint("Starting Server (%s)\r\n", CreateNetDate().c_str());
  print("Orvalt-Server %s\r\n", kVersion);
  InitServerParameters();
  for (plat::Dir d : {plat::Dir::Jobs, plat::Dir::Files, plat::Dir::Temp, plat::Dir::Base})
    plat::MakeDirs(plat::DirPath(d));
  if (portSmtp != 0) plat::MakeDirs(plat::DirPath(plat::Dir::Mail));
  PostFilesCleanup();

  // The message-id index.
  if (TreeStart(0) != 0) {
    eprint("TreeStart failed.\r\n");
    return 9;
  }
  window_exitflag = 0;
  stop_sucking = 0;
  GetHostID(false);
  print("My local ip-address: (%s)\r\n", local_ips.c_str());

  // The console stands in for the windows; the tick thread; names.
  ConsoleStart();
  TickThreadStart();
  ReadFileTypes();
  Stop stop = Stop::None;
  if (!ObtainServerName()) {
    eprint("The server name could not be obtained.\r\n");
    stop = Stop::StoreOnly;
  } else {
    print("My local name: (%s)\r\n", MyName);
  }

  // A picture-sorting run ends here.
  if (stop == Stop::None && special_mode == 2) {
    PictureSortRun();
    stop = Stop::StoreOnly;
  }
  if (stop == Stop::None) {
    // The group table and the article base; the irregular-shutdown check.
    GroupListLoad();
    BaseInit();
    IrregularShutdownCheck();
    ReadMarkMiss();
    boot_active = 0;
    // The listeners.
    // A server without its listener would only look ready: the start ends.
    if (std::string failure; server_act && StartServer(&failure) != 0) {
      if (special_mode == 0) Notify("Could not start a server (one or both)!\r\n\r\nCheck the logs !", "Orvalt");
      std::fprintf(stderr, "orvalt: %s", failure.c_str());
      print("Start aborted.\r\n");
      int code = Shutdown(Stop::Full);
      return code == 0 ? kExitNoListener : code;
    }
    // The one-second tick.
    plat::SetTimer(kTimerTick, 1000);
    JpegTest();
    // Unattended jobs.
    if (fAutoPost) {
      print("----- AutoStart AutoPost -----\r\n");
      AutoPostRun();
      if (fAutoPost == 2 || fAutoPost == 3) {
        print("----- AutoStop AutoPost -----\r\n");
        stop = Stop::StoreOnly;
      }
    }
    if (stop == Stop::None && fAutoDecode) {
      print("----- AutoStart AutoDecode -----\r\n");
      AutoDecodeRun();
      if (fAutoDecode == 2) {
        print("----- AutoStop AutoDecode -----\r\n");
        stop = Stop::StoreOnly;
      }
    }
    if (stop == Stop::None && fAutoBag) {
      print("----- AutoStart AutoBagReading -----\r\n");
      AutoBagRun();
      if (fAutoBag == 2) {
        print("----- AutoStop AutoBagReading -----\r\n");
        stop = Stop::StoreOnly;
      }
    }
  }
  if (stop == Stop::None) {
    // The host table and the traffic totals.
    CreateTrafficPens();
    LoadUsenetHosts();
    VolumeRead();
    traffic_loaded = true;
    // This installation as a peer of its community.
    if (fLoginMyself > 0) {
      std::string ip = std::atol(fLoginMyselfIp) > 0 ? fLoginMyselfIp : local_ips;
      std::string groups = std::string(MyCommunity).substr(0, 250);
      HostAdd(MyName, ip.c_str(), int(MyNNTP), groups.c_str(), kHostPeer);
    }
    if (root_off == 0) LoggingRead();
    // Disk space.
    double free_mb = 0, total_mb = 0;
    plat::DiskSpaceMB(plat::StartDir(), free_mb, total_mb);
    if (free_mb < 10 && total_mb > 0) {
      Notify("You have less than 10 MB free space on your harddisk.\r\n\r\nOrvalt cannot start !", "Orvalt: DiskSpace");
      stop = Stop::Full;
    }
    // The special job of a settings-file start.
    if (stop == Stop::None && special_mode == 1) {
      print("----- AutoStart Special Job -----\r\n");
      if (SpecialJob() != 0) {
        print("Cannot access that server (%s).\r\n", def_server);
        download_status =
            std::string("Download: Cant connect to (") + def_server + ":" + std::to_string(def_port) + ")";
      } else {
        print("Download done.\r\n\r\n");
      }
      if (!server_act) stop = Stop::StoreOnly;
    }
  }
  if (stop == Stop::None) {
    // Scheduler, reader and the list of missing articles.
    SchedulerLoad();
    ReaderWindowCreate();
    LoadMissingList();
    if (plat::FileExists(plat::PathIn(plat::Dir::Start, "!event.log"))) error_active |= 1;
    if (plat::FileExists(plat::PathIn(plat::Dir::Start, "!warning.log"))) error_active |= 2;
    print("\r\n");
    print("Orvalt '%s' startup complete.\r\n", MyName);
    // First start of a new installation.
    if (first_start) {
      double free_mb = 0, total_mb = 0;
      plat::DiskSpaceMB(plat::StartDir(), free_mb, total_mb);
      if (free_mb < 100 &&
          Ask("You have less than 100 MB space on your harddisk.\r\n\r\nWatch your DiskSpace carefully !",
              "Orvalt: First Start", kBtnOkCancel, kAnsOk) == kAnsCancel)
        stop = Stop::Full;
    }
  }
  if (stop == Stop::None) {
    // Automatic login at the root, header runs and the automatic cycle.
    ReadRootFlags();
    switch (fAutoLogin) {
      case 1:
      case 2:
      case 3:
        RequestHost(int(fAutoLogin) - 1);
        break;
      case 4:
      case 5:
        RequestHost(0);
        break;
      default:
        break;
    }
    if (fAutoLogin == 5) stop = Stop::Full;
    if (stop == Stop::None && fAutoHeader) HeaderDownloadAll();
    fa_active = Gppl("Auto", "fa_active", 0);
    if (fa_active == 2) {
      print("Quick Setup: Full Automatic started...\r\n");
      fa_mode = 1;
      fa_timer = 1;
    } else if (fa_active == 1) {
      fa_timer = Gppl("Auto", "fa_startup", 0);
      if (fa_timer == 0)
        print("FullAuto: Active but not started (timers zero)\r\n");
      else
        fa_mode = 1;
    }
  }
  if (stop == Stop::None) {
    // The message loop; an exit taken back at the thread check resumes it.
    malzero = malsum;
    print("Orvalt ready.\r\n");
    for (;;) {
      Run();
      int code = Shutdown(Stop::Full);
      if (code >= 0) return code;
    }
  }
  return Shutdown(stop);
}
