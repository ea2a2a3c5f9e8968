// Network date text and seconds counter.
#include "core/clock.h"

#include <cstdio>

#include "core/settings.h"

std::string NetDateOf(std::time_t t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC, so bias is minutes west of it. For UTC+2, gmtoff 7200 gives
  // bias -120, sign '+' and mag 120, written "+0200". UTC itself gives bias 0 and is written
  // "-0000".
  long bias = -tm.tm_gmtoff / 60;  // minutes, UTC minus local time
  char sign = bias >= 0 ? '-' : '+';
  long mag = bias >= 0 ? bias : -bias;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d %s %04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, mag / 60, mag % 60);
  return buf;
}

std::string CreateNetDate() { return NetDateOf(std::time(nullptr)); }

long GetSecTime() { return long(std::time(nullptr)); }

namespace {
// A per-process counter that becomes the last two characters before '@'. It separates ids made
// within the same second.
int msctr = 0;
}

// Each field indexes kMsc, a 60-character alphabet. Seconds and minutes are split into tens and
// units, and hour, day and month index it directly. The year after 1880 is written as two base-60
// digits, low one first: 2024 gives 144, so 'o' then '2'. The counter wraps at 3600 so that msctr
// / 60 stays below 60.
std::string CreateOwnMessageId() {
  static const char kMsc[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  int year = t.tm_year + 1900 - 1880;
  std::string id = "<";
  id += kMsc[t.tm_sec / 10];
  id += kMsc[t.tm_sec % 10];
  id += kMsc[t.tm_min / 10];
  id += kMsc[t.tm_min % 10];
  id += kMsc[t.tm_hour];
  id += '.';
  id += kMsc[t.tm_mday];
  id += kMsc[t.tm_mon + 1];
  id += kMsc[year % 60];
  id += kMsc[(year / 60) % 60];
  id += kMsc[msctr / 60];
  id += kMsc[msctr % 60];
  id += '@';
  id += MyName;
  id += '.';
  id += MyDomain;
  id += '>';
  if (++msctr >= 3600) msctr = 0;
  return id;
}
