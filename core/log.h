// Logging: the running log "log.tmp", its archives in the log folder, and the
// time-stamped side logs of events, warnings and connection records.
// Every text carries its own line ends; no call adds one. Texts from the
// network are passed as arguments ("%s"), never as the format.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

#define ORVALT_PRINTF(a, b) __attribute__((format(printf, a, b)))

void print(const char* fmt, ...) ORVALT_PRINTF(1, 2);     // running log
void eprint(const char* fmt, ...) ORVALT_PRINTF(1, 2);    // + !event.log
void wprint(const char* fmt, ...) ORVALT_PRINTF(1, 2);    // + !warning.log
void conprint(const char* fmt, ...) ORVALT_PRINTF(1, 2);  // + !connect.log
void cprint(const char* fmt, ...) ORVALT_PRINTF(1, 2);    // log window only
void lprint(const char* fmt, ...) ORVALT_PRINTF(1, 2);    // running log only, not shown

// Opens the running log (archiving a leftover one). Ends the process with
// code 9 when it cannot be created.
void LogStart();
// Closes and archives the running log into the log folder.
void LogStop();
void RotateLog();
// Writes buffered log text to the file (the loop calls it before it waits).
void LogFlush();
// The log window's "new log" command: archives the running log, starts a
// new one, and returns the archive's path ("" when archiving failed).
std::string LogNewFile();
// When set, the running log is shared with another running instance: it is
// appended to and never archived by this process.
void LogSetGuest(bool guest);

// Operator commands that archive a side log and open it in the text viewer.
void CallErrorLog();
void CallWarningLog();
void CallConnectionLog();

// Counter files "%ld=last used number\r\n": mode 0 increments and returns,
// mode 1 reads, mode 2 writes `value`. -1 on a defective or unwritable file.
long CreateNumber(const std::string& directory, const char* name, int mode, long value);

const char* gettimes();  // "hh:mm:ss", local time; shares one buffer with getdates
const char* getdates();  // "dd.mm.yyyy", local time
const char* FormatTime(long seconds);
// printf into a string (at most 4 KB), for the console and the questions.
std::string FormatText(const char* fmt, va_list ap);

// Replaces secrets in a text about to be logged or shown ("AUTHINFO PASS x",
// "pass=x") by asterisks. Every logging call runs its text through this.
void MaskSecrets(std::string& text);
// Text from a provider or another outside source, made safe to log: control
// bytes (but TAB) and DEL become "\xNN", so no escape sequence or line break
// of theirs reaches the log or a terminal showing it.
std::string LogText(std::string_view text);

// Where the log window's text goes: the operator console prints it.
// The sink is called with the text and its kind (0 plain, 1 event, 2 warning).
using LogSink = void (*)(const char* text, int kind);
void SetLogSink(LogSink sink);

// Logging state.
extern long max_logsize;
extern long max_logfiles;
extern long act_logsize;
extern long ecounter;
extern int error_active;
extern char lastformat[256];
extern char lastformat2[256];
