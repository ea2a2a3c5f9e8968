// Operator commands: the table of names and their actions.
#include "app/commands.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/lifecycle.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/question.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "decode/autodecode.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "reader/reader_verbs.h"
#include "server/listen.h"
#include "services/services.h"
#include "store/groups.h"
#include "store/maintenance.h"
#include "store/tree.h"
#include "upstream/bodies/bag_import.h"
#include "upstream/bodies/queue.h"
#include "upstream/finish/auto_decode.h"
#include "upstream/headers/analysis.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/headers/subscribe.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/traffic.h"

namespace {

// Turns operator command words into actions on the server, the download queue, the host files and
// the reader, and sends each confirmation back to whoever asked. An outside caller maps a word to
// an id with CommandId and runs it with RunCommand, which sets current_req for the length of the
// call. Reply, the listings and the reader verbs check current_req: when it is non-zero the text
// goes to that requester, otherwise it is printed locally. Command ids are positions in kCommands
// plus one, so the table order decides them. OrderlyExit, ExitNow and QuickExit end the program by
// setting the exit and download-stop flags.
long current_req = 0;

// Confirmations of the operator's commands go to the console.
void Reply(const char* fmt, ...) ORVALT_PRINTF(1, 2);
// Formats like printf, folds the text onto one line, ends it with CR LF, then routes it by
// current_req. Example: "Stop acknowledged. \r\n Download..." becomes "Stop acknowledged.
// Download..." followed by CR LF.
void Reply(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatText(fmt, ap);
  va_end(ap);
  // Messages spread over lines read as one on a console: CR LF and LF
  // become one blank, a lone CR stays.
  std::string_view t = text;
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // Skipping the CR of a CR LF pair lets the LF alone turn into the blank, so the pair costs one
    // character and not two.
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    out += t[i] == '\n' ? ' ' : t[i];
  }
  out += "\r\n";
  // The requester sees the reply once: the log copy does not go to the console too.
  if (current_req) {
    ConsoleReplyTo(current_req, out);
    lprint("Console: %s", out.c_str());
  } else {
    print("Console: %s", out.c_str());
  }
}

// Only the exact lowercase words "yes" and "y" count. "Yes", "YES" and an empty string are all no.
bool Yes(const std::string& args) { return args == "yes" || args == "y"; }

// Long operations that close the server to new callers while they run.
void Closed(const char* what, int (*op)()) {
  // Both flags stay raised until op and the group data write have finished, so new callers are
  // turned away for the whole run and not just during op.
  server_closed = server_busy = 1;
  gpflag = 1;
  print("%s\r\n", what);
  // The int returned by op is ignored. The group data is written whether op succeeded or not.
  op();
  // Writing group data before the flags drop keeps the files on disk consistent before any caller
  // can reach the groups again.
  GroupDataWriteAll();
  gpflag = 0;
  server_closed = server_busy = 0;
}

void CmdExit(const std::string&) { OrderlyExit(); }
void CmdQuickExit(const std::string&) { QuickExit(); }

void CmdStartServers(const std::string&) {
  StartServer();
  Reply("Server Demons started");
}
void CmdStopServers(const std::string&) {
  StopServer();
  Reply("Server Demons stopped");
}

void CmdStopDownload(const std::string&) {
  // Acts as a toggle. While downloads run, a first call stops them and sets stop_sucking to 2. A
  // second call clears it and enables them again.
  if (!stop_sucking) {
    StopDownload();
    stop_sucking = 2;
    Reply("Stop acknowledged. \r\n Download will stop after next message.");
  } else {
    stop_sucking = 0;
    Reply("Orvalt - Stop download \r\n Download was already stopped. Now enabled again.");
  }
}

void CmdRestartDownload(const std::string&) {
  // Remembers whether downloads were stopped so that the reply can say whether this call changed
  // anything. Either way the flag ends up cleared.
  bool was = stop_sucking != 0;
  stop_sucking = 0;
  Reply(was ? "Orvalt - Restart download \r\n Download is now enabled."
            : "Orvalt - Restart download \r\n Download was not stopped.");
}

void CmdReload(const std::string&) {
  // The file the server was started with stays the current file.
  special_mode = 0;
  // The parameters are read before the root flags.
  InitServerParameters();
  ReadRootFlags();
  Reply("Server parameters reloaded.");
}

void CmdSpeed(const std::string& args) {
  static const long kSpeeds[] = {0, 1460, 2920, 4380, 5840, 7300};
  long i = std::strtol(args.c_str(), nullptr, 10);
  // Only 0 to 5 pass. Example: "speed 3" gives kSpeeds[3], which is 4380 bytes per second. "speed
  // 0" takes share_speed instead. A word that does not start with a digit reads as 0 through
  // strtol.
  if (args.empty() || i < 0 || i > 5) {
    Reply("Usage: speed 0..5 (0 = share_speed, 1..5 = 1460..7300 bytes per second)");
    return;
  }
  send_bytes = i == 0 ? share_speed : kSpeeds[i];
  Reply("Output Speed is set to: \r\n %d Bytes per second.", int(send_bytes));
}

void CmdDownFull(const std::string&) {
  // Zeroing both delays together with the full-speed flag removes every pause between fetches.
  idelay = mdelay = 0;
  flag_down_fullspeed = 1;
  Reply("Downloading with full speed now.");
}

void CmdDownNormal(const std::string&) {
  // The delays come from the [default] section of orvalt.ini itself.
  std::string v, ini = plat::PathIn(plat::Dir::Start, "orvalt.ini");
  // A key missing from the [default] section gives a delay of 0. The reply below reports
  // down_speed and order_speed, not the two delays read here.
  mdelay = plat::IniRead(ini, "default", "mdelay", v) ? std::strtol(v.c_str(), nullptr, 10) : 0;
  idelay = plat::IniRead(ini, "default", "idelay", v) ? std::strtol(v.c_str(), nullptr, 10) : 0;
  flag_down_fullspeed = 0;
  Reply("Downloading with normal speed now \r\n (%d / %d bytes/sec)", int(down_speed), int(order_speed));
}

void CmdUpFull(const std::string&) {
  flag_upload_fullspeed = 1;
  Reply("Uploading with full speed now.");
}
void CmdUpNormal(const std::string&) {
  flag_upload_fullspeed = 0;
  Reply("Uploading with normal speed now.");
}

void CmdExpire(const std::string&) {
  // A lambda with no captures converts to the plain int(*)() that Closed takes. Cancel-tree and
  // history expiry run only when their switches are set.
  Closed("Expire all newsgroups", [] {
    ExpireAll();
    if (can_expire) CancelTreeExpire();
    if (expire_history) HistoryExpire();
    return 0;
  });
  // The timestamped line goes to the local print whatever the requester. Only the short
  // confirmation goes through Reply.
  print("Expire done (%s).\r\n\r\n", gettimes());
  Reply("Expire done.");
}

void CmdRepair(const std::string&) {
  Closed("Repairing all newsgroups", RepairAll);
  Reply("Repair done.");
}

void CmdRebuild(const std::string&) {
  // The history is refilled by the group repair, which is not built yet:
  // deleting the index now would leave every stored article unreachable by
  // its message-id. Nothing is touched.
  eprint("Rebuild refused: the group repair that refills the history is not available\r\n");
  Reply("Rebuild refused: the group repair that refills the history is not available yet. Nothing was deleted.");
}

// Each of the three verbs saves no_scheduler under [server] through Wppl, so the choice is written
// as well as applied. Only "reload" also loads the scheduler again.
void CmdScheduler(const std::string& args) {
  if (args == "stop") {
    no_scheduler = 1;
    Wppl("server", "no_scheduler", 1);
    Reply("Scheduler stopped");
  } else if (args == "restart") {
    no_scheduler = 0;
    Wppl("server", "no_scheduler", 0);
    Reply("Scheduler restarted");
  } else if (args == "reload") {
    no_scheduler = 0;
    Wppl("server", "no_scheduler", 0);
    SchedulerLoad();
    Reply("Scheduler loaded and restarted");
  } else {
    Reply("Usage: scheduler stop|restart|reload");
  }
}

void CmdAuto(const std::string& args) {
  if (args == "off") {
    no_auto = 1;
    Wppl("server", "no_auto", 1);
    Reply("Full Automatic switched OFF \r\n Running downloads are not affected.");
  } else if (args == "start" || args == "resume") {
    no_auto = 0;
    Wppl("server", "no_auto", 0);
    // "start" and "resume" both clear no_auto. Only "start" also sets fa_mode and fa_timer to 1.
    // "resume" leaves the cycle's state as it was.
    if (args == "start") {
      fa_mode = 1;
      fa_timer = 1;
    }
    Reply(args == "start" ? "Full Automatic started" : "Full Automatic resumed");
  } else {
    Reply("Usage: auto off|start|resume");
  }
}

void CmdDelete(const std::string& args) {
  // The first word chooses the file and the rest must be "yes" or "y" to skip the dialog. Example:
  // "downfile yes" gives what="downfile" with sure set. With no blank at all, find gives npos and
  // what is the whole argument, so sure stays false.
  std::string what = args.substr(0, args.find(' '));
  bool sure = args.size() > what.size() && Yes(args.substr(what.size() + 1));
  std::string file;
  if (what == "downfile")
    file = DownFilePath();
  else if (what == "downmiss")
    file = DownMissPath();
  else if (what == "upstream")
    file = plat::PathIn(plat::Dir::Jobs, "feed-def.txt");
  else {
    Reply("Usage: delete downfile|downmiss|upstream [yes]");
    return;
  }
  std::string q = "Delete " + file + " ?";
  // The dialog's default answer is No. Without "yes", anything but an explicit Yes keeps the file.
  if (!sure && Ask(q.c_str(), "Orvalt - Delete", kBtnYesNo, kAnsNo) != kAnsYes) {
    Reply("Not deleted.");
    return;
  }
  // RemoveFile returning 0 counts as success. Any other value is reported as a failure, with the
  // path.
  int e = plat::RemoveFile(file);
  Reply(e == 0 ? "%s deleted." : "%s could not be deleted.", file.c_str());
}

void CmdEvents(const std::string&) { CallErrorLog(); }
void CmdWarnings(const std::string&) { CallWarningLog(); }
void CmdConnections(const std::string&) { CallConnectionLog(); }

void CmdLogin(const std::string& args) {
  long kind = std::strtol(args.c_str(), nullptr, 10);
  // The login kind is limited to 0, 1 or 2. Out-of-range numbers and words that read as 0 through
  // strtol both become 0.
  if (kind < 0 || kind > 2) kind = 0;
  GetHostID(false);
  RequestHost(int(kind));
}

void CmdStatus(const std::string&) {
  std::string out;
  char line[512];
  // Each piece is formatted into the 512-byte buffer and appended, so a single piece longer than
  // the buffer is cut by snprintf. The finished report bypasses Reply and keeps its line breaks.
  auto add = [&](const char* fmt, auto... a) {
    std::snprintf(line, sizeof line, fmt, a...);
    out += line;
  };
  add("Server: %s (version %s)\r\n", MyName, kVersion);
  add("State: %s\r\n", window_exitflag ? "exiting" : "running");
  add("Connections: %d in use, %d sending, limit %d\r\n", sAnz, send_active_clients, sMax);
  // Slots are numbered from 1 to kMaxSlots, and only those with sUse above 0 are listed. The TLS
  // suffix is a temporary string whose c_str stays valid until the end of this statement.
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse > 0)
      add("  #%d socket %d state %d %s %s%s\r\n", s, cs[s].sId, cs[s].sMode, cs[s].asHostName.c_str(), cs[s].sStatus.c_str(),
          TlsActive(s) ? (" [TLS " + TlsDescribe(s) + "]").c_str() : "");
  // The %+ld format always prints a sign, so the change in memory blocks since start reads as
  // "+12" or "-3".
  add("Memory blocks: %ld (since start: %+ld)\r\n", malsum, malsum - malzero);
  add("Open files: %d tracked, %d article files\r\n", TrackedFileCount(), open_files);
  add("%s; downloads %s\r\n", DownloadActivity().c_str(), stop_sucking ? "stopped" : "enabled");
  // The special job of a settings-file start leaves its failure here.
  if (download_status != "Download: inactive") add("%s\r\n", download_status.c_str());
  add("Hosts: %d\r\n", acthost_anz);
  // Rates over the last five seconds, so one quiet second reads as traffic.
  long tin = 0, tout = 0;
  TotalRate(5, tin, tout);
  // TotalRate sums five seconds, so dividing by 5 gives the average. Example: 10000 bytes in over
  // five seconds shows as 2000 B/s.
  add("Traffic: in %ld B/s, out %ld B/s\r\n", tin / 5, tout / 5);
  for (int n = 1; n <= MAXHOST; ++n) {
    const AHOST2& h = host[n];
    if (h.mode == kHostFree) continue;
    long hin = 0, hout = 0;
    HostRate(n, 5, hin, hout);
    add("  Host #%d %s (%s): in %ld B/s, out %ld B/s, total in %.0f, out %.0f bytes\r\n", n, h.name.c_str(),
        HostModeLabel(h.mode), hin / 5, hout / 5, h.volin, h.volout);
    // Lists only this host's upstream connections. An empty TLS description shows "TLS handshake"
    // while TLS is active and "not encrypted" otherwise.
    for (int s = 1; s <= kMaxSlots; ++s)
      if (cs[s].sUse > 0 && cs[s].sMode == kSlotUpstream && cs[s].as_servernumber == n) {
        std::string tls = TlsDescribe(s);
        add("    connection #%d: %s%s\r\n", s,
            tls.empty() ? (TlsActive(s) ? "TLS handshake" : "not encrypted") : "encrypted ", tls.c_str());
      }
  }
  out += HeaderStatus();
  // Only bit 0 of database_corrupt is tested here.
  add("Database: %s\r\n", (database_corrupt & 1) ? "not tested after an irregular shutdown" : "ok");
  add("Events since start: %ld\r\n", ecounter);
  add("Ticks: %ld\r\n", tick_count);
  add("Event loop wakeups: %llu\r\n", (unsigned long long)plat::EventsWakeups());
  if (current_req)
    ConsoleReplyTo(current_req, out);
  else
    print("%s", out.c_str());
}

void CmdLog(const std::string&) {
  std::string archived = LogNewFile();
  Reply("Running log archived: %s", archived.c_str());
  // The viewer is started only when LogNewFile gave back a path.
  if (!archived.empty()) plat::SpawnProgram({textviewer, archived});
}

// A long operation of N seconds that lets messages through the whole time,
// as expiry and repair do between their steps.
void CmdPump(const std::string& args) {
  long secs = std::strtol(args.c_str(), nullptr, 10);
  // Values outside 1 to 600 seconds fall back to 5. Each second is 20 sleeps of 50 ms, so "pump 3"
  // makes 60 passes.
  if (secs < 1 || secs > 600) secs = 5;
  long ticks = tick_count;
  gpflag = 1;
  // The loop ends early if gpflag is changed elsewhere or window_exitflag becomes set. The reply
  // counts the ticks handled while it waited.
  for (long i = 0; i < secs * 20 && gpflag == 1 && !window_exitflag; ++i) SleepWin(50);
  gpflag = 0;
  Reply("Pump done: %ld ticks handled meanwhile.", tick_count - ticks);
}

// Hosts: the table, and the "multi" files behind the configured servers.

std::vector<std::string> Words(const std::string& args) {
  // Splits on single blanks and drops the empty pieces between repeated blanks. Example: "a  b"
  // gives {"a", "b"}, and an empty argument gives no words.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < args.size()) {
    size_t e = args.find(' ', at);
    if (e == std::string::npos) e = args.size();
    if (e > at) out.push_back(args.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

std::string Megabytes(double bytes) {
  char b[64];
  // Uses 1048576 bytes per MB. Example: 1572864 bytes prints as "1.5 MB".
  std::snprintf(b, sizeof b, "%.1f MB", bytes / 1048576.0);
  return b;
}

void CmdHosts(const std::string&) {
  std::string out;
  char line[1024];
  for (int n = 1; n <= MAXHOST; ++n) {
    const AHOST2& h = host[n];
    if (h.mode == kHostFree) continue;
    // One line per host record in use, formatted into a 1024-byte buffer. The user name is shown
    // only when auth is set, and "-" otherwise.
    std::snprintf(line, sizeof line,
                  "#%d [%s] %s %s:%d file=%d groups=%s disable=%d auth=%d user=%s prio=%d farm=%d maxcon=%d "
                  "ilimit=%d in=%s out=%s\r\n",
                  n, h.shortcut.c_str(), HostModeLabel(h.mode), h.name.c_str(), h.port, h.ini, h.groups.c_str(),
                  h.disable, h.auth, h.auth ? h.user.c_str() : "-", h.prio, h.farm, h.maxcon, h.ilimit,
                  Megabytes(h.volin).c_str(), Megabytes(h.volout).c_str());
    out += line;
  }
  if (out.empty()) out = "No hosts.\r\n";
  if (current_req)
    ConsoleReplyTo(current_req, out);
  else
    print("%s", out.c_str());
}

// Sets one key of a "multi" file's settings; false for an unknown key or a
// number that is not one.
bool SetMultiKey(MultiParams& p, const std::string& key, const std::string& value) {
  // Each string key is assigned before its check, so a rejected value is already in p. EditMulti
  // then returns without writing p.
  if (key == "server") return p.server = value, !value.empty();
  if (key == "user") return p.user = value, true;
  if (key == "pass") return p.pass = value, true;
  if (key == "shortcut") return p.shortcut = value, true;
  if (key == "tls_ca") return p.tls_ca = value, true;
  if (key == "tls_pin") return p.tls_pin = value, true;
  // Only "*multi" and "*usenet" are accepted as a newsgroup.
  if (key == "newsgroup") return p.newsgroup = value, value == "*multi" || value == "*usenet";
  struct Field {
    const char* name;
    // A pointer to an int member of MultiParams, so one loop can set any of the numeric keys
    // through p.*f.field.
    int MultiParams::*field;
  };
  // clang-format off
  static const Field kFields[] = {
      {"port", &MultiParams::port},       {"auth", &MultiParams::auth},       {"disable", &MultiParams::disable},
      {"nohead", &MultiParams::nohead},   {"nobody", &MultiParams::nobody},   {"owngroups", &MultiParams::owngroups},
      {"prio", &MultiParams::prio},       {"hide", &MultiParams::hide},       {"root", &MultiParams::root},
      {"fixip", &MultiParams::fixip},     {"hdonly", &MultiParams::hdonly},   {"filler", &MultiParams::filler},
      {"modhost", &MultiParams::modhost}, {"nolist", &MultiParams::nolist},   {"nokill", &MultiParams::nokill},
      {"ilimit", &MultiParams::ilimit},   {"olimit", &MultiParams::olimit},   {"farm", &MultiParams::farm},
      {"maxcon", &MultiParams::maxcon},   {"noasync", &MultiParams::noasync}, {"pipeline", &MultiParams::pipeline},
      {"tls", &MultiParams::tls},         {"tls_verify", &MultiParams::tls_verify},
  };
  // clang-format on

  for (const Field& f : kFields)
    if (key == f.name) {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      // The whole value must be a decimal number from 0 to 65535. Example: "port=119" passes,
      // while "port=119x", "port=" and "port=70000" fail.
      if (value.empty() || *end != '\0' || v < 0 || v > 65535) return false;
      p.*f.field = int(v);
      return true;
    }
  return false;
}

// Applies "key=value" words to the "multi" file `file` (created when missing).
void EditMulti(int file, const std::vector<std::string>& words, size_t first) {
  MultiParams p;
  // An existing file is loaded first, so keys not named in the command keep their stored values. A
  // new file starts with portNntp, or 119 when portNntp is not positive.
  bool existed = GetMultiParameters(file, p) == 0;
  if (!existed) p.port = int(portNntp > 0 ? portNntp : 119);
  for (size_t i = first; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    std::string key = eq == std::string::npos ? words[i] : words[i].substr(0, eq);
    // A word without "=" is rejected as a whole. The first bad word stops the run before anything
    // is written.
    if (eq == std::string::npos || !SetMultiKey(p, key, words[i].substr(eq + 1))) {
      Reply("Bad setting: %s", key.c_str());  // never the value: it may be the password
      return;
    }
  }
  // Both checks run on the merged settings, so an existing file that already has server, user and
  // pass passes them without repeating them.
  if (p.server.empty()) {
    Reply("A host needs server=NAME.");
    return;
  }
  if (p.auth && (p.user.empty() || p.pass.empty())) {
    Reply("With auth=1 a host needs user= and pass=.");
    return;
  }
  if (PutMultiParameters(file, p) != 0) {
    Reply("Could not add this host (%s) !", p.server.c_str());
    return;
  }
  // The reply uses the host number that HostOfFile finds for the file just written.
  int n = HostOfFile(file);
  Reply("Host #%d (%s:%d) %s in multi%d.ini", n, p.server.c_str(), p.port, existed ? "changed" : "added", file);
}

int FileNumber(const std::string& word) {
  char* end = nullptr;
  long v = std::strtol(word.c_str(), &end, 10);
  // Gives 0 for anything but a whole number from 1 to kMultiFiles, so callers can treat 0 as "no
  // valid file".
  return word.empty() || *end != '\0' || v < 1 || v > kMultiFiles ? 0 : int(v);
}

void CmdHostAdd(const std::string& args) {
  int file = 1;
  // Takes the lowest number whose multiN.ini is missing from the jobs folder, so gaps are reused.
  // Example: with multi1 and multi3 present, the new host goes into multi2.
  while (file <= kMultiFiles &&
         plat::FileExists(plat::PathIn(plat::Dir::Jobs, "multi" + std::to_string(file) + ".ini")))
    ++file;
  if (file > kMultiFiles) {
    Reply("All %d host files are in use.", kMultiFiles);
    return;
  }
  EditMulti(file, Words(args), 0);
}

void CmdHostSet(const std::string& args) {
  std::vector<std::string> w = Words(args);
  // The first word is the file number and the key=value words follow, so EditMulti starts reading
  // at index 1.
  int file = w.empty() ? 0 : FileNumber(w[0]);
  if (file == 0 || w.size() < 2) {
    Reply("Usage: hostset FILE key=value ... (FILE 1..%d)", kMultiFiles);
    return;
  }
  EditMulti(file, w, 1);
}

void CmdHostDel(const std::string& args) {
  int file = FileNumber(args);
  if (file == 0) {
    Reply("Usage: hostdel FILE (1..%d)", kMultiFiles);
    return;
  }
  std::string path = HostFilePath(file);
  if (!plat::FileExists(path)) {
    Reply("No host file multi%d.ini.", file);
    return;
  }
  if (plat::RemoveFile(path) != 0) {
    Reply("multi%d.ini could not be deleted.", file);
    return;
  }
  // The companion "gtx" file is removed as well, without checking the result. The host record is
  // freed only after the ini file is gone.
  plat::RemoveFile(HostFilePath(file, "gtx"));
  int n = HostOfFile(file);
  if (n) {
    host[n].ini = 0;  // no file behind it any more: the record becomes free
    DeleteHostFromList(n);
  }
  Reply("multi%d.ini deleted.", file);
}

void CmdHostFlip(const std::string& args) {
  char* end = nullptr;
  long n = std::strtol(args.c_str(), &end, 10);
  // Accepts only the number of a host record in use, from 1 to MAXHOST. Names are not looked up
  // here.
  if (args.empty() || *end != '\0' || n < 1 || n > MAXHOST || host[n].mode == kHostFree) {
    Reply("Usage: hostflip HOST (a number from the host list)");
    return;
  }
  // A return of 1 means the host was off by config and is now on, which gets its own notice before
  // the state line.
  if (HostFlip(int(n)) == 1) Reply("Host - Flip on/off \r\n Host is disabled by config - now activated.");
  const AHOST2& h = host[n];
  Reply("Host #%ld (%s) %s, mode %s", n, h.name.c_str(), h.disable ? "off" : "on", HostModeLabel(h.mode));
}

// Declared ahead because kCommands names CmdHelp, and CmdHelp in turn reads kCommands.
void CmdHelp(const std::string&);

// Files overview files dropped into a group's folder, or counts the waiting
// scan files, as a finished header run does; the tick analyses them.
void CmdAnalyse(const std::string& args) {
  // "hdr" is matched in any case. Anything else is taken as a group name.
  if (strcasecmp(args.c_str(), "hdr") == 0) {
    Reply("%d scan files queued for the analysis.", QueueScanFiles());
    return;
  }
  int n = GetGroupNumber(args);
  // An unknown group gets group number 0 and is turned into -1. A negative count from
  // QueueGroupOverview also ends in the usage reply.
  int files = n ? QueueGroupOverview(n) : -1;
  if (files < 0)
    Reply("Usage: analyse GROUP | analyse hdr (unknown group: %s)", args.c_str());
  else
    Reply("%d overview files of (%s) queued for the analysis.", files, args.c_str());
}

// Decoding into the files folder and the import of bags.
void CmdDecode(const std::string& args) {
  std::istringstream in(args);
  std::string group, range;
  in >> group >> range;
  // A range "N-M" sets both ends and a lone "N" sets from = to = N. Example: "decode alt.test
  // 10-20" covers articles 10 to 20. Non-numeric ends read as 0 through atol.
  long from = std::atol(range.c_str()), to = from;
  if (size_t dash = range.find('-'); dash != std::string::npos) to = std::atol(range.c_str() + dash + 1);
  RangeDecode d;
  if (group.empty() || range.empty() || !DecodeStoredArticles(group, from, to, d)) {
    Reply("Usage: decode GROUP N[-M] (article numbers of the group; unknown group: %s)", group.c_str());
    return;
  }
  long written = 0;
  // Every file whose verdict is not "duplicate" counts as written, and the rest of d.files count
  // as already there.
  for (const DecodedFile& f : d.files) written += f.verdict != "duplicate";
  Reply("Articles %ld-%ld of (%s): %ld read, %ld files written, %ld already there, %ld failed, %ld later parts passed "
        "over.",
        from, to, group.c_str(), d.articles, written, long(d.files.size()) - written, d.failed, d.later_parts);
  for (const DecodedFile& f : d.files)
    Reply("%s: %s", f.verdict == "duplicate" ? "already there" : "written", f.path.c_str());
  for (const std::string& p : d.problems) Reply("failed: %s", p.c_str());
}
void CmdReadBag(const std::string& args) {
  std::istringstream in(args);
  // Clean mode, mail mode, target and duplicate cleaning are reset on each call. The decode,
  // subdir, nomove and create settings are not reset here and keep the values of earlier calls
  // unless named again.
  ab_cleanmode = 0;
  ab_mailmode = 0;
  ab_target.clear();
  ad_clean_dups = 0;
  for (std::string w; in >> w;) {
    if (w == "clean") ab_cleanmode = 1;
    if (w == "decode") ab_autodecode = 1;
    if (w == "nodecode") ab_autodecode = 0;
    if (w == "subdir") ab_subdir = 1;
    if (w == "nomove") ab_nomove = 1;
    if (w == "cleandups") ad_clean_dups = 1;
    // create= and target= are read as prefixes, so "create=2" sets ab_create to 2 and
    // "target=alt.x" sets ab_target to alt.x.
    if (w.rfind("create=", 0) == 0) ab_create = std::atol(w.c_str() + 7);
    if (w.rfind("target=", 0) == 0) ab_target = w.substr(7);
    if (w.rfind("mail=", 0) == 0) {
      ab_mailmode = 1;
      ab_mailgroup = w.substr(5);
    }
  }
  int r = ReadBagDirect();
  Reply(
      "ReadBag result %d: received %ld, accepted %ld, duplicate %ld, rejected %ld, errors %ld, duppics %ld, errpics "
      "%ld, errmove %ld",
      r, rb_read, rb_accepted, rb_duplicate, rb_reject, rb_error, rb_picdup, rb_picerr, rb_emoved);
}
void CmdDecoded(const std::string& args) {
  // Shows the last N entries, 20 when no argument is given. Example: with 50 entries and "decoded
  // 5", indexes 45 to 49 are listed. A non-numeric word reads as 0 and lists none.
  size_t want = args.empty() ? 20 : size_t(std::atol(args.c_str()));
  size_t from = decoded_files.size() > want ? decoded_files.size() - want : 0;
  for (size_t i = from; i < decoded_files.size(); ++i)
    Reply("%s %lld %s", decoded_files[i].path.c_str(), static_cast<long long>(decoded_files[i].size),
          decoded_files[i].verdict.c_str());
  Reply("%zu decoded files listed.", decoded_files.size() - from);
}

// Connects to one configured host and only logs in.
void CmdAsyncConnectOne(const std::string& args) {
  int n = std::atoi(args.c_str());
  Reply(AsyncConnectOne(n) == 0 ? "Connecting to host %d." : "Host %d passed over.", n);
}
void CmdAsyncConnect(const std::string&) {
  AsyncConnect();
  Reply("Connecting to every usable host.");
}
void CmdAsyncDisconnect(const std::string&) {
  AsyncExit();
  Reply("Idle upstream connections closed.");
}

void CmdKillSocket(const std::string& args) {
  int s = std::atoi(args.c_str());
  // KillMySocket returning 0 means the slot was closed. Any other result is reported as an illegal
  // value.
  Reply(KillMySocket(s) == 0 ? "Socket %d killed." : "Illegal value for socket", s);
}

void CmdTrafficReset(const std::string& args) {
  const char* usage = "Usage: trafficreset HOST|all";
  // "all" maps to host 0. For any other word HostArg has already replied with the usage text when
  // it returns 0, so this only returns.
  int n = args == "all" ? 0 : HostArg(args, usage);
  if (n == 0 && args != "all") return;
  // A return of 2 means the counters were reset but their totals were not written out.
  int rc = TrafficReset(n);
  if (rc == 2)
    Reply("Traffic reset, but the totals could not be written.");
  else
    Reply(n ? "Traffic of host #%d reset." : "All traffic counters deleted.", n);
}

// The download operation on every host: new messages (headers, then the
// bodies the analysis chose), new headers only, marked or missing bodies.
void CmdDownload(const std::string& args) {
  struct Kind {
    const char* name;
    int head, body;
  };
  // head and body are passed straight to DownloadMulti. Kinds that fetch headers first need at
  // least one host with subscribed groups.
  static const Kind kinds[] = {{"new", 1, 1}, {"headers", 1, 0}, {"marked", 0, 2}, {"missing", 0, 3}};
  for (const Kind& k : kinds)
    if (args == k.name) {
      if (k.head && HostsWithGroups() == 0) {
        Reply("No groups subscribed: use subscribe GROUP [HOST].");
        return;
      }
      Reply(DownloadMulti(1, 1, k.head, k.body) == 0 ? "Download queued (%s)." : "Nothing queued (%s).", k.name);
      return;
    }
  Reply("Usage: download new|headers|marked|missing");
}

// One host's own download menu; "all" headers asks first, as it fetches a lot.
void CmdHostDownload(const std::string& args) {
  const char* usage = "Usage: hostdownload HOST new|headers|marked|missing|allheaders|grouplist|newgroups";
  std::istringstream in(args);
  std::string word, what;
  in >> word >> what;
  int n = HostArg(word, usage);
  if (!n) return;
  // Each word maps to the function code that DownloadManually gets for that host.
  static const std::pair<const char*, int> kinds[] = {{"new", 90},      {"headers", 91},    {"marked", 92},
                                                      {"missing", 93},  {"allheaders", 94}, {"grouplist", 95},
                                                      {"newgroups", 96}};
  for (const auto& [name, function] : kinds) {
    if (what != name) continue;
    // Only allheaders asks first. Its dialog defaults to Yes, and any other answer leaves the job
    // unqueued.
    if (function == 94 &&
        Ask("This will download a LOT !\r\nAre you sure ?", "Download", kBtnYesNo, kAnsYes) != kAnsYes) {
      Reply("All headers of host #%d: not queued.", n);
      return;
    }
    Reply(DownloadManually(n, function) == 0 ? "Host #%d: %s queued." : "Host #%d: nothing queued (%s).", n, name);
    return;
  }
  Reply("%s", usage);
}

// The queue: its orders with the slot fetching each, the statistics, the
// rate of each host fetching and the time left at that rate; or one of
// pause, resume, first MSGID (to the head), remove MSGID.
void CmdQueue(const std::string& args) {
  std::istringstream in(args);
  std::string verb, id;
  in >> verb >> id;
  if (verb == "pause" || verb == "resume") {
    // Pausing sets stop_sucking to 2, the same value stopdownload uses. Resuming clears it and
    // calls DownloadManager so waiting orders start again.
    stop_sucking = verb == "pause" ? 2 : 0;
    Reply(verb == "pause" ? "Download paused: connections stop after their current article." : "Download resumed.");
    if (verb == "resume") DownloadManager(1);
    return;
  }
  if (verb == "first" || verb == "remove") {
    if (id.empty()) {
      Reply("Usage: queue first|remove MSGID");
      return;
    }
    if (verb == "remove")
      Reply(UndoDownload(id) == 0 ? "Removed: %s" : "Not found: %s", id.c_str());
    else
      Reply(QueueToFront(id) ? "First in the queue: %s" : "Not queued (or being fetched): %s", id.c_str());
    return;
  }
  if (!verb.empty()) {
    Reply("Usage: queue [pause|resume|first MSGID|remove MSGID]");
    return;
  }
  const std::string status = DownloadStatus();
  // DownloadStatus is split at CR LF and each line gets its own Reply, since Reply would otherwise
  // fold them into a single line.
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find("\r\n", at);
    if (end == std::string::npos) end = status.size();
    Reply("%s", status.substr(at, end - at).c_str());
    at = end + 2;
  }
  if (stop_sucking) Reply("Download paused.");
  double bytes = 0;
  for (const getman2& g : gsroot) bytes += double(g.gs_len);
  long rate = 0;
  for (int n = 1; n <= MAXHOST; ++n) {
    if (host[n].mode == kHostFree) continue;
    long in_rate = 0, out_rate = 0;
    HostRate(n, 5, in_rate, out_rate);
    bool fetching = false;
    // A host counts as fetching when one of its upstream slots is in a mode from kAsGroup to
    // kAsData inclusive.
    for (int s = 1; s <= kMaxSlots; ++s)
      fetching |=
          cs[s].sUse > 0 && cs[s].sMode == kSlotUpstream && cs[s].as_servernumber == n && cs[s].asMode >= kAsGroup && cs[s].asMode <= kAsData;
    // Only hosts that are fetching or have waiting head or body work are listed. Their five-second
    // averages add up to the total rate.
    if (fetching || host[n].head || host[n].body) {
      Reply("  host #%d (%s): %ld B/s%s, waits: head %d, body %d", n, host[n].name.c_str(), in_rate / 5,
            fetching ? " fetching" : "", host[n].head, host[n].body);
      rate += in_rate / 5;
    }
  }
  // The time left is bytes over rate. Example: 1,000,000 bytes at 50,000 B/s gives about 20 s. At
  // a rate of 0 no time is given.
  if (rate > 0)
    Reply("Queue: %ld orders, %.0f bytes left, about %.0f s at %ld B/s", gsanz, bytes, bytes / double(rate), rate);
  else
    Reply("Queue: %ld orders, %.0f bytes left", gsanz, bytes);
  int shown = 0;
  for (const getman2& g : gsroot) {
    // The listing stops at 50 orders and prints "..." in place of the 51st.
    if (++shown > 50) {
      Reply("...");
      break;
    }
    Reply("  %s %s %ld%s", g.gs_group.c_str(), g.gs_msgid.c_str(), g.gs_len,
          g.gs_server ? (" (slot " + std::to_string(g.gs_server) + ")").c_str() : "");
  }
}

// headers HOST|all [GROUP] [--list|--newgroups|--ranges|--all|--request [--pass 3|6|8]]: a header
// run; a request run with --pass is a synchronous body pass of that mode (this run only).
void CmdHeaders(const std::string& args) {
  std::vector<std::string> words;
  // Splits on single blanks like Words, dropping empty pieces.
  for (size_t p = 0; p < args.size();) {
    size_t e = args.find(' ', p);
    if (e == std::string::npos) e = args.size();
    if (e > p) words.push_back(args.substr(p, e - p));
    p = e + 1;
  }
  if (words.empty()) {
    Reply("Usage: headers HOST|all [GROUP] [--list|--newgroups|--ranges|--all|--request [--pass 3|6|8]]");
    return;
  }
  int jobs = kJobHeaders;
  int pass = 0;
  bool request = false;
  std::string group;
  // Flags add job bits to kJobHeaders, and --newgroups also sets kJobGroupList. --pass uses the
  // word that follows it. Any other word becomes the group, and the last such word wins.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--list")
      jobs |= kJobGroupList;
    else if (words[i] == "--newgroups")
      jobs |= kJobGroupList | kJobNewGroups;
    else if (words[i] == "--ranges")
      jobs |= kJobRanges;
    else if (words[i] == "--all")
      jobs |= kJobFetchAll;
    else if (words[i] == "--request")
      request = true;
    else if (words[i] == "--pass" && i + 1 < words.size())
      pass = std::atoi(words[++i].c_str());
    else
      group = words[i];
  }
  // A pass number is accepted only for a request run on one host and only when BodyPassMode
  // accepts it.
  if (pass && (!request || !BodyPassMode(pass) || strcasecmp(words[0].c_str(), "all") == 0)) {
    Reply("Usage: --pass 3|6|8 goes with --request on one host");
    return;
  }
  if (strcasecmp(words[0].c_str(), "all") == 0) {
    // Usable: Usenet servers and peers that are switched on (not readers).
    int started = 0;
    // Only enabled Usenet, peer and watch hosts are tried. The reply counts the runs that
    // HeaderRun reported as started (0).
    for (int n = 1; n <= MAXHOST; ++n)
      if ((host[n].mode == kHostUsenet || host[n].mode == kHostPeer || host[n].mode == kHostWatch) &&
          !host[n].disable && HeaderRun(n, group, jobs) == 0)
        ++started;
    Reply("Header runs started: %d.", started);
    return;
  }
  int n = std::atoi(words[0].c_str());
  // A word that is not a positive number is looked up as a host name, ignoring case. With no match
  // n stays at 0 or below and is passed on as it is.
  if (n <= 0)
    for (int k = 1; k <= MAXHOST && n <= 0; ++k)
      if (host[k].mode != kHostFree && strcasecmp(host[k].name.c_str(), words[0].c_str()) == 0) n = k;
  int rc = request ? HeaderRequestRun(n, group, jobs, pass) : HeaderRun(n, group, jobs);
  // A result of 0 means started and 2 means the host is busy. Any other result is reported as
  // passed over.
  Reply(rc == 0   ? "Header run started on host %d."
        : rc == 2 ? "Host %d is busy with another job: no header run started."
                  : "Host %d passed over.",
        n);
}

// The reader's verbs answer with their own lines (entries one per line).
void CmdReader(const char* verb, const std::string& args) {
  std::string out = ReaderVerb(verb, args);
  // The verb's text is sent only to a requester. With current_req at 0 it is dropped.
  if (current_req) ConsoleReplyTo(current_req, out);
}

struct Command {
  const char* name;
  void (*fn)(const std::string&);
  const char* help;
};

// A command's id is its index plus 1, so reordering or inserting entries changes the ids that
// CommandId hands out. The x-verbs are lambdas with no captures, which convert to the fn pointer
// type.
const Command kCommands[] = {
    {"status", CmdStatus, "connections, memory blocks, open files, download state"},
    {"exit", CmdExit, "orderly exit (asks when clients are busy)"},
    {"quickexit", CmdQuickExit, "exit without asking (exit code 9)"},
    {"startservers", CmdStartServers, "start the listeners"},
    {"stopservers", CmdStopServers, "stop the listeners"},
    {"stopdownload", CmdStopDownload, "stop downloads (again: enable them)"},
    {"restartdownload", CmdRestartDownload, "enable downloads"},
    {"reload", CmdReload, "reread the settings"},
    {"speed", CmdSpeed, "speed 0..5: output budget per connection"},
    {"downfull", CmdDownFull, "download with full speed"},
    {"downnormal", CmdDownNormal, "download with the configured delays"},
    {"upfull", CmdUpFull, "upload with full speed"},
    {"upnormal", CmdUpNormal, "upload with normal speed"},
    {"expire", CmdExpire, "expire all groups"},
    {"repair", CmdRepair, "repair all groups"},
    {"rebuild", CmdRebuild, "rebuild [yes]: rebuild the message-id history"},
    {"scheduler", CmdScheduler, "scheduler stop|restart|reload"},
    {"auto", CmdAuto, "auto off|start|resume: the fully automatic cycle"},
    {"delete", CmdDelete, "delete downfile|downmiss|upstream [yes]"},
    {"events", CmdEvents, "archive and open the event log"},
    {"warnings", CmdWarnings, "archive and open the warning log"},
    {"connections", CmdConnections, "archive and open the connection log"},
    {"log", CmdLog, "start a new running log and open the old one"},
    {"login", CmdLogin, "login 0|1|2: log in at the root server (plain, headers, messages)"},
    {"pump", CmdPump, "pump N: a long operation of N seconds that keeps serving events"},
    {"hosts", CmdHosts, "list the host table"},
    {"hostadd", CmdHostAdd, "hostadd server=NAME [port=N auth=1 user=U pass=P key=value ...]: a new Usenet host"},
    {"hostset", CmdHostSet, "hostset FILE key=value ...: change the host of multiFILE.ini"},
    {"hostdel", CmdHostDel, "hostdel FILE: remove multiFILE.ini and its host"},
    {"hostflip", CmdHostFlip, "hostflip HOST: switch a host off or on"},
    {"asyncconnectone", CmdAsyncConnectOne, "asyncconnectone N: connect to host N and log in"},
    {"asyncconnect", CmdAsyncConnect, "connect to every usable host and log in"},
    {"asyncdisconnect", CmdAsyncDisconnect, "quit every idle upstream connection"},
    {"download", CmdDownload, "download new|headers|marked|missing: queue work on every host"},
    {"hostdownload", CmdHostDownload,
     "hostdownload HOST new|headers|marked|missing|allheaders|grouplist|newgroups: one host's download"},
    {"queue", CmdQueue, "queue [pause|resume|first MSGID|remove MSGID]: the download queue, or change it"},
    {"killsocket", CmdKillSocket, "killsocket N: close connection slot N at once"},
    {"hostgroups", CmdHostGroups, "hostgroups HOST [add|del GROUP ...]: the groups of a host's own list"},
    {"groups", CmdGroups, "groups HOST [PATTERN] [--fetch]: the groups the provider offers, with counts"},
    {"subscribe", CmdSubscribe, "subscribe GROUP [HOST]: fetch the group from the hosts that offer it"},
    {"unsubscribe", CmdUnsubscribe, "unsubscribe GROUP [HOST]: take it out of the hosts' own lists"},
    {"trafficreset", CmdTrafficReset, "trafficreset HOST|all: reset a host's traffic totals, or every counter"},
    {"analyse", CmdAnalyse, "analyse GROUP|hdr: analyse the waiting overview files of a group, or the scan files"},
    {"headers", CmdHeaders,
     "headers HOST|all [GROUP] [--list|--newgroups|--ranges|--all|--request [--pass 3|6|8]]: fetch overview data"},
    {"decode", CmdDecode, "decode GROUP N[-M]: decode stored articles into the files folder"},
    {"readbag", CmdReadBag,
     "readbag [clean] [decode] [create=0|1|2] [subdir] [nomove] [cleandups] [target=GROUP] [mail=GROUP]"},
    {"decoded", CmdDecoded, "decoded [N]: the last decoded files with size and CRC verdict"},
    {"nzb", CmdNzb, "nzb FILE: read an NZB file and list its files, segments and refusals (no download yet)"},
    {"xopen", [](const std::string& a) { CmdReader("xopen", a); },
     "xopen GROUP [0|1|2] | inbox|outbox|missbox|watch|deliver: load a header list"},
    {"xrefresh", [](const std::string& a) { CmdReader("xrefresh", a); }, "xrefresh GROUP [source]: load it again"},
    {"xlist", [](const std::string& a) { CmdReader("xlist", a); }, "xlist [FROM [TO]] [all]: entries, one per line"},
    {"xgo", [](const std::string& a) { CmdReader("xgo", a); }, "xgo POSITION|next|prev|<msgid>: the current entry"},
    {"xshow", [](const std::string& a) { CmdReader("xshow", a); }, "xshow: the current entry's article"},
    {"xblock", [](const std::string& a) { CmdReader("xblock", a); }, "xblock FROM TO | off: select a block"},
    {"xsort", [](const std::string& a) { CmdReader("xsort", a); }, "xsort MODE [reverse]: sort (and thread) the list"},
    {"xthread", [](const std::string& a) { CmdReader("xthread", a); }, "xthread on|off: threading by References"},
    {"xmark", [](const std::string& a) { CmdReader("xmark", a); },
     "xmark read|unread|keep|unkeep|ignore|unignore|delete|download|remove|validate"},
    {"xfilter", [](const std::string& a) { CmdReader("xfilter", a); }, "xfilter [show|hide]: reread the filter files"},
    {"help", CmdHelp, "this list"},
};

void CmdHelp(const std::string&) {
  std::string out;
  // Every entry is listed in table order, and the text is sent only when there is a requester.
  for (const auto& c : kCommands) out += std::string("  ") + c.name + " - " + c.help + "\r\n";
  if (current_req) ConsoleReplyTo(current_req, out);
}

}  // namespace

int CommandId(const std::string& word) {
  // Names match ignoring case and the first match wins. Example: "STATUS" gives 1 because status
  // is the first entry. An unknown word gives 0, which RunCommand rejects.
  for (size_t i = 0; i < std::size(kCommands); ++i)
    if (strcasecmp(word.c_str(), kCommands[i].name) == 0) return int(i) + 1;
  return 0;
}

// Sends the text as it is, without Reply's line folding or the CR LF it adds.
void CommandReplyText(const std::string& text) {
  // Long listings go to the client only.
  if (current_req)
    ConsoleReplyTo(current_req, text);
  else
    print("%s", text.c_str());
}

void CommandReply(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatText(fmt, ap);
  va_end(ap);
  // The finished text is passed through "%s", so any percent signs in it are printed as they are
  // and not read again as format codes.
  Reply("%s", text.c_str());
}

int HostArg(const std::string& word, const char* usage) {
  char* end = nullptr;
  long n = std::strtol(word.c_str(), &end, 10);
  // Replies with the usage text and returns 0 unless the word is a whole number for a host record
  // in use from 1 to MAXHOST. Callers only have to return on 0.
  if (word.empty() || *end != '\0' || n < 1 || n > MAXHOST || host[n].mode == kHostFree) {
    CommandReply("%s", usage);
    return 0;
  }
  return int(n);
}

void RunCommand(int id, const std::string& args, long req) {
  // Ids outside 1 to the table size are logged and ignored.
  if (id < 1 || id > int(std::size(kCommands))) {
    eprint("! Unknown Command for Window Main received (%ld)!\r\n", long(id));
    return;
  }
  // Saving and restoring current_req means a command run during another command hands the outer
  // requester back when it ends.
  long prev = current_req;
  current_req = req;
  kCommands[id - 1].fn(args);
  current_req = prev;
}

void OrderlyExit() {
  // A non-zero result from RequestShutdown cancels the exit with nothing closed.
  if (RequestShutdown() != 0) {
    Reply("Exit declined.");
    return;
  }
  LoggingWrite();
  CloseAllUpstream();
  // A failed logout only raises a notice. The exit still goes ahead.
  if (LogoutAll() != 0) Notify("Orvalt - Logout All \r\n Could not logout at all hosts", "Orvalt");
  ExitNow();
}

void ExitNow() {
  // Sets only flags. The value 1 marks an orderly exit and 2 a quick one, and stop_sucking at 2
  // halts downloads.
  window_exitflag = 1;
  stop_sucking = 2;
}

void QuickExit() {
  // Writes the log and sets the flags without closing upstream connections or logging out, unlike
  // OrderlyExit.
  LoggingWrite();
  window_exitflag = 2;
  stop_sucking = 2;
}
