// Texts of the session engine's log lines: failure codes, replies, sizes.
#include <cstdio>
#include <cstdlib>

#include "conn/slots.h"
#include "core/header_scan.h"
#include "core/log.h"
#include "core/settings.h"
#include "upstream/sessions/session.h"

// Maps a failure code to a fixed log text. Codes without their own case fall into ranges: 0 to 99,
// 100 to 998 (treated as a reply from the host) and 10000 up. Anything else, such as -1 or 5000,
// gets the last generic text.
const char* GetSockError(int code) {
  switch (code) {
    case 400:
      return "Service discontinued - Usually overload, quota exceeded or host is shutting down";
    case 480:
    case 502:
      return "No Access for you - usually Username/Password wrong or missing";
    case 10035:
      return "Block - Operation would block (programming problem)";
    case 10038:
      return "Non socket - Operation on a closed socket (programming problem)";
    case 10050:
      return "Network is down";
    case 10051:
      return "Network is unreachable";
    case 10052:
      return "Network dropped the connection on reset";
    case 10053:
      return "Software caused connection abort";
    case 10054:
      return "Connection reset by peer - the other host killed the connection";
    case 10055:
      return "No Winsock buffer space available - software bug!";
    case 10060:
      return "Timeout - HostComputer not online or gone (or behind a firewall)";
    case 10061:
      return "Reject - HostComputer active, but no server program running";
    case 10065:
      return "No route to host - perhaps you are not online";
    case 11001:
      return "DNS - Hostname not found";
    case 11002:
      return "DNS - Host not found (non authorative)";
    case 11003:
      return "DNS - Unrecoverable error";
    case 11004:
      return "DNS - WSANO_DATA - Valid name no data record of request type";
    case 19999:
      return "Inactivity timeout";
    case 20200:
      return "Host rejects CONNECT - immediate close of socket (firewall?)";
    case 20201:
      return "Host closes connection during auth-username";
    case 20202:
      return "Host closes connection during auth-password";
    case 20203:
      return "Host closes connection during mode-command";
  }
  if (code >= 0 && code < 100) return "Unusual error code - almost programming problem";
  if (code >= 100 && code <= 998) return "Unusual NNTP-error code - delivered from host";
  if (code >= 10000) return "Unusual Winsock error code - almost programming problem";
  return "Unusual error code - almost programming problem";
}

// Erases from the last LF to the end, then from the last CR to the end, so "200 ok\r\n" becomes
// "200 ok". The result is capped at 256 bytes before LogText.
std::string CutCr(const std::string& text) {
  std::string t = text;
  if (size_t p = t.rfind('\n'); p != std::string::npos) t.erase(p);
  if (size_t p = t.rfind('\r'); p != std::string::npos) t.erase(p);
  if (t.size() > 256) t.resize(256);
  return LogText(t);
}

// Yields the first three characters as a number only when all three are digits: "211 5 1 5" gives
// 211, while "2x0" or "20" give 0.
int ReplyCode(const std::string& line) {
  if (line.size() < 3) return 0;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return 0;
  return std::atoi(line.substr(0, 3).c_str());
}

std::string CreateSize(double bytes) {
  char b[64];
  if (bytes < 1000)
    std::snprintf(b, sizeof b, "%ld", long(bytes));
  else if (bytes < 1e6)
    std::snprintf(b, sizeof b, "%.3f Kb", bytes / 1e3);
  else if (bytes < 1e9)
    std::snprintf(b, sizeof b, "%.3f Mb", bytes / 1e6);
  else
    std::snprintf(b, sizeof b, "%.3f Gb", bytes / 1e9);
  // Builds the returned string from the local buffer before the buffer goes out of scope.
  return b;
}

// Packs the slot into the low 8 bits and the serial above them, so slot 3 with serial 5 gives
// 0x503.
uintptr_t AsResolveRequest(int slot, uint32_t serial) { return (uintptr_t(serial) << 8) | uintptr_t(slot & 0xFF); }

// Only the low 8 bits come back; a slot outside 1..kMaxSlots reads as 0.
int AsResolveSlot(uintptr_t request) {
  int slot = int(request & 0xFF);
  return slot >= 1 && slot <= kMaxSlots ? slot : 0;
}

// Splits the rate evenly across the active slots and returns one read's size, setting the pause
// after it. For example, rate 40000 over 2 slots gives a share of 20000, so reads are 2048 bytes
// with a pause of 102 ms. A share of 5000 gives one 5000-byte read per 1000 ms.
int AsReadSize(long rate, int active, bool fullspeed, int* pause_ms) {
  *pause_ms = 0;
  if (rate <= 0 || fullspeed) return 8192;
  long share = rate / (active > 1 ? active : 1);
  if (share > 1048560) share = 1048560;
  if (share >= 8193) {
    *pause_ms = int(2048L * 1000 / share);
    return 2048;
  }
  int size = int(share < 256 ? 256 : share);
  *pause_ms = 1000;
  return size;
}

// Produces "Path: " followed by MyName, "-orvalt!" and the rest unchanged.
std::string OwnPathLine(std::string_view rest) {
  std::string line = "Path: ";
  line.append(MyName).append("-orvalt!").append(rest);
  return line;
}

// Lines that are not Message-ID headers pass. The header's value is compared exactly with the
// asked id; only a difference is logged and returns true.
bool WrongMessageId(int s, std::string_view line, std::string_view asked) {
  if (!HeaderNameIs(line, "Message-ID")) return false;
  std::string_view id = HeaderLineValue(line);
  if (id == asked) return false;
  print("(%d) Server (%s) delivered wrong message: (%s) --> (%s)\r\n", s, cs[s].asHostName.c_str(),
        LogText(asked).c_str(), LogText(id).c_str());
  return true;
}
