// The running log, its archives and the side logs.
//
// Files: "log.tmp" in the start folder (every text, no time stamp), archives
// "log%05ld.txt" in the log folder numbered by "!logctr.txt" in the data
// folder, and "!event.log", "!warning.log", "!connect.log" in the start folder,
// whose lines are "dd.mm.yyyy hh:mm:ss:" followed by the text.
//
// A logging call formats into its own bounded buffer before anything else,
// so a rotation inside the call cannot change the text the side log gets.
// One mutex guards the running log, because resolver threads log while the
// main thread may rotate.
#include "core/log.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"

// Bytes written to the running log since it was opened; LogStart and LogStop reset it to 0.
long act_logsize = 0;
long ecounter = 0;
// Bit 1 is set by eprint and bit 2 by wprint. ViewSideLog clears a bit when its log is viewed.
int error_active = 0;
// The format string of the latest print, eprint, wprint or conprint call, cut to 255 characters.
// lprint and cprint do not set it.
char lastformat[256];
char lastformat2[256];

namespace {

constexpr size_t kLogBuffer = 10000;

// Recursive because one thread re-enters it. WriteRunning can call RotateLog, which runs LogStop,
// LogStart and print, and each of them locks again.
std::recursive_mutex log_mutex;
FILE* fLog = nullptr;
bool guest = false;
bool rotating = false;  // a rotation's own log line must not rotate again
LogSink sink = nullptr;

enum Kind { kPlain = 0, kEvent = 1, kWarning = 2, kConnect = 3 };

std::string RunningLogPath() { return plat::PathIn(plat::Dir::Start, "log.tmp"); }

// vsnprintf returns the full length wanted. A longer text is cut to 9999 characters, and an
// encoding error gives an empty text. Masking comes after formatting, so secrets passed as
// arguments are caught.
void Format(std::string& out, const char* fmt, va_list ap) {
  char buf[kLogBuffer];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) n = 0;
  out.assign(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
  MaskSecrets(out);
}

// The stamp ends in ':' with no space, and the text supplies its own line end.
void SideLog(const char* file, const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d:", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  plat::AppendFile(plat::PathIn(plat::Dir::Start, file), std::string(stamp) + text);
}

// Size is counted only when a limit is set and this process owns the log. The rotating flag stops
// the "Log rotated" line from starting another rotation.
void WriteRunning(const std::string& text, bool flush) {
  std::lock_guard<std::recursive_mutex> lock(log_mutex);
  if (!fLog) return;
  std::fwrite(text.data(), 1, text.size(), fLog);
  if (flush) std::fflush(fLog);
  if (max_logsize != 0 && !guest) {
    act_logsize += long(text.size());
    if (act_logsize > max_logsize && !rotating) RotateLog();
  }
}

// Flushing happens only for plain prints when flushDsp is set. Events and warnings reach the sink
// even under flag_only_errors. Connection records reach it only when cDsp is set and
// flag_only_errors is not.
void Emit(Kind kind, const char* fmt, va_list ap) {
  std::snprintf(lastformat, sizeof lastformat, "%s", fmt);
  if (kind == kEvent) ++ecounter;
  std::string text;
  Format(text, fmt, ap);
  WriteRunning(text, kind == kPlain && flushDsp);
  // clang-format off
  switch (kind) {
    case kEvent: SideLog("!event.log", text); break;
    case kWarning: SideLog("!warning.log", text); break;
    case kConnect: SideLog("!connect.log", text); break;
    default: break;
  }
  // clang-format on
  if (sink) {
    if (kind == kEvent)
      sink(text.c_str(), 1);
    else if (kind == kWarning)
      sink(text.c_str(), 2);
    else if (!flag_only_errors && (kind == kPlain || cDsp))
      sink(text.c_str(), 0);
  }
  if (kind == kEvent) error_active |= 1;
  if (kind == kWarning) error_active |= 2;
}

// _Exit runs no atexit handlers or destructors, so streams are flushed by hand first.
void ExitNine() {
  std::fflush(nullptr);
  std::_Exit(9);
}

}  // namespace

void print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kPlain, fmt, ap);
  va_end(ap);
}
void eprint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kEvent, fmt, ap);
  va_end(ap);
}
void wprint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kWarning, fmt, ap);
  va_end(ap);
}
void conprint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Emit(kConnect, fmt, ap);
  va_end(ap);
}
// No side log, no sink and no lastformat; the text only goes into the running log.
void lprint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text;
  Format(text, fmt, ap);
  va_end(ap);
  WriteRunning(text, flushDsp);
}
// Goes to the sink only; no file gets this text.
void cprint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text;
  Format(text, fmt, ap);
  va_end(ap);
  if (sink && !flag_only_errors) sink(text.c_str(), 0);
}

void SetLogSink(LogSink s) { sink = s; }

void LogFlush() {
  std::lock_guard<std::recursive_mutex> lock(log_mutex);
  if (fLog) std::fflush(fLog);
}

void LogSetGuest(bool g) { guest = g; }

// A control byte becomes four characters, so "a\r\n" becomes "a\x0d\x0a".
std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The rest of the line after a mark becomes five asterisks: "AUTHINFO PASS secret\r\n" becomes
// "AUTHINFO PASS *****\r\n". Marks match without regard to case. An empty value is left as it is.
// The scan resumes inside the replaced part.
void MaskSecrets(std::string& text) {
  static const char* const kMarks[] = {"authinfo pass ", "pass="};
  for (const char* mark : kMarks) {
    size_t ml = std::strlen(mark);
    for (size_t pos = 0; pos + ml <= text.size(); ++pos) {
      if (::strncasecmp(text.c_str() + pos, mark, ml) != 0) continue;
      // "pass=" only as a key of its own, not inside another word.
      if (mark[4] == '=' && pos > 0 && std::isalnum((unsigned char)text[pos - 1])) continue;
      size_t start = pos + ml, end = start;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
      if (end > start) text.replace(start, end - start, "*****");
      pos = start;
    }
  }
}

// Without guest mode, a leftover log.tmp gets a marker line and is archived by LogStop before a
// fresh file is created. If either open fails, eprint runs with no running log open, so the text
// reaches only !event.log and the sink, and then the process ends with code 9.
void LogStart() {
  std::lock_guard<std::recursive_mutex> lock(log_mutex);
  act_logsize = 0;
  std::string path = RunningLogPath();
  if (guest) {
    // Another instance owns the running log: add to it, never archive it.
    fLog = std::fopen(path.c_str(), "ab");
    if (fLog) return;
  } else {
    if (plat::FileExists(path)) {
      plat::AppendFile(path, "\r\n######################### Logfile extended\r\n");
      LogStop();
    }
    fLog = std::fopen(path.c_str(), "wb");
    if (fLog) return;
  }
  int err = errno;
  std::fprintf(stderr, "Could not create the LogFile. Orvalt stopped.\r\n\r\n %s (%s)\n", path.c_str(),
               std::strerror(err));
  eprint("! Cannot create the logfile: %s!\r\n", path.c_str());
  ExitNine();
}

// The counter in the data folder picks the archive number, modulo 100000. With max_logfiles set,
// the archive that many numbers back is deleted, wrapping below zero: n 3 and max 10 remove
// log99993.txt. The target is deleted first because MoveNoReplace will not overwrite it.
void LogStop() {
  std::lock_guard<std::recursive_mutex> lock(log_mutex);
  if (fLog) std::fclose(fLog);
  fLog = nullptr;
  act_logsize = 0;
  if (guest) return;
  plat::MakeDirs(plat::DirPath(plat::Dir::Data));
  plat::MakeDirs(plat::DirPath(plat::Dir::Log));
  long n = CreateNumber(plat::DirPath(plat::Dir::Data), "!logctr.txt", 0, 0);
  if (n < 0) {
    eprint("! Cannot create the logfile-number: %s\\%s!\r\n", plat::StartDir().c_str(), "!logctr.txt");
    ExitNine();
  }
  n %= 100000;
  auto archive = [](long k) {
    char name[32];
    std::snprintf(name, sizeof name, "log%05ld.txt", k);
    return plat::PathIn(plat::Dir::Log, name);
  };
  if (max_logfiles != 0) {
    long old = n - max_logfiles;
    if (old < 0) old += 100000;
    plat::RemoveFile(archive(old));
  }
  std::string target = archive(n);
  plat::RemoveFile(target);
  std::string from = RunningLogPath();
  if (int e = plat::MoveNoReplace(from, target); e != 0)
    eprint("\r\n! Fatal: could not rename the logfile (%s-->%s) [code:%d]!\r\n", from.c_str(), target.c_str(), e);
}

// The lock is held for the whole swap, so no other thread writes between closing and reopening.
void RotateLog() {
  std::lock_guard<std::recursive_mutex> lock(log_mutex);
  rotating = true;
  LogStop();
  LogStart();
  print("Log rotated at: %s\r\n", CreateNetDate().c_str());
  rotating = false;
}

// The counter is read (mode 1) before LogStop increments it, so n + 1 is the archive LogStop
// makes. With a counter of 41, log00042.txt is checked and returned.
std::string LogNewFile() {
  std::lock_guard<std::recursive_mutex> lock(log_mutex);
  long n = CreateNumber(plat::DirPath(plat::Dir::Data), "!logctr.txt", 1, 0);
  LogStop();
  LogStart();
  char name[32];
  std::snprintf(name, sizeof name, "log%05ld.txt", (n + 1) % 100000);
  std::string path = plat::PathIn(plat::Dir::Log, name);
  return plat::FileExists(path) ? path : std::string();
}

// A missing file counts as 0, so mode 0 writes and returns 1. strtol stops at '=', so "41=last
// used number" reads as 41. Mode 2 never reads and so never reports a defective file.
long CreateNumber(const std::string& directory, const char* name, int mode, long value) {
  std::string path = plat::JoinPath(directory, name);
  long n = 0;
  if (mode != 2) {
    std::string text;
    if (plat::ReadFile(path, text)) {
      if (text.empty() || text[0] == '\r' || text[0] == '\n') {
        eprint("\r\n Number-file defective ! %s/%s", directory.c_str(), name);
        return -1;
      }
      n = std::strtol(text.c_str(), nullptr, 10);
    }
    if (mode == 1) return n;
    value = n + 1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "%ld=last used number\r\n", value);
  // In place with one write: a crash never leaves an empty counter.
  if (!plat::OverwriteFile(path, line)) {
    eprint("\r\n Cannot write new Number-File ! %s/%s", directory.c_str(), name);
    return -1;
  }
  return value;
}

namespace {
// getdates and gettimes both write here, so each call overwrites the text an earlier one returned.
char time_buf[40];
}

const char* gettimes() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::snprintf(time_buf, sizeof time_buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return time_buf;
}

const char* getdates() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::snprintf(time_buf, sizeof time_buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return time_buf;
}

// Cuts the text to 4095 characters. Unlike the logging calls, it does not mask secrets.
std::string FormatText(const char* fmt, va_list ap) {
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) n = 0;
  return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// 59 gives "59 sec", 125 gives "2:05 min", and 7322 gives "2:02 hours". The static buffer is
// overwritten by the next call.
const char* FormatTime(long s) {
  static char buf[40];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%ld sec", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld min", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld hours", s / 3600, (s % 3600) / 60);
  return buf;
}

// ---- viewers of the side logs ----

namespace {

// One side log's files and texts. The archive pattern takes the counter as its %ld, and bit is the
// error_active flag it clears (0 for none). ctr_fail and move_fail each take a %d.
struct SideLogKind {
  const char* file;
  const char* counter;
  const char* archive;
  int bit;
  const char* none;
  const char* ctr_fail;
  const char* move_fail;
};

// The bit is cleared even when there is no log to show. This counter lives in the log folder,
// unlike the running log's. The old archive is removed without wrapping, only when n -
// max_logfiles is not negative. A failed counter write reports -1 through ctr_fail.
void ViewSideLog(const SideLogKind& k) {
  if (k.bit) error_active &= ~k.bit;
  std::string path = plat::PathIn(plat::Dir::Start, k.file);
  if (!plat::FileExists(path)) {
    cprint("%s\r\n", k.none);
    return;
  }
  long n = CreateNumber(plat::DirPath(plat::Dir::Log), k.counter, 0, 0);
  if (n < 0) {
    eprint(k.ctr_fail, int(n));
    return;
  }
  auto archive = [&](long i) {
    char name[40];
    std::snprintf(name, sizeof name, k.archive, i);
    return plat::PathIn(plat::Dir::Log, name);
  };
  if (max_logfiles != 0 && n - max_logfiles >= 0) plat::RemoveFile(archive(n - max_logfiles));
  std::string target = archive(n);
  plat::RemoveFile(target);
  if (int e = plat::MoveNoReplace(path, target); e != 0) {
    eprint(k.move_fail, e);
    return;
  }
  cprint("%s\r\n", target.c_str());
  plat::SpawnProgram({textviewer, target});
}

}  // namespace

void CallErrorLog() {
  ViewSideLog({"!event.log", "!EventCtr.txt", "Event-%06ld.log", 1,
               "No event log found. \r\n(Old event logs are in the log directory)",
               "Cannot write the new event log counter (%d) !\r\n",
               "Cannot move the event file to the log directory (%d)\r\n"});
}

void CallWarningLog() {
  ViewSideLog({"!warning.log", "!WarnCtr.txt", "Warn-%06ld.log", 2,
               "No warning log found. \r\n (Old warning logs are in the log directory)",
               "Cannot write the new warn  log counter (%d) !\r\n",
               "Cannot move the warning file to the log directory (%d)\r\n"});
}

void CallConnectionLog() {
  // Bit 0 leaves error_active untouched, since connection records set no flag.
  ViewSideLog({"!connect.log", "!ConnectCtr.txt", "Connect-%06ld.log", 0,
               "No connection log found. \r\n (Old connection logs are in the log directory)",
               "Cannot write the new connect log counter (%d) !\r\n",
               "Cannot move the connect file to the log directory (%d)\r\n"});
}
