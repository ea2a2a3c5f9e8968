// The article date parser: "[Wdy, ]dd Mon yyyy hh:mm:ss zone" into local
// time fields and a sortable number. Time is 64-bit throughout, so years past
// 2067 neither wrap nor turn negative.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "reader/xlist.h"

namespace {

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int MonthDays(int m, int y) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month 1..12 maps to index 0..11, so January reads d[0] and December d[11]; February gives 29
  // in a leap year.
  return m == 2 && Leap(y) ? 29 : d[(m + 11) % 12];
}

// The next number at or after `p`; -1 when none.
long NextNumber(std::string_view t, size_t& p) {
  while (p < t.size() && !isdigit(static_cast<unsigned char>(t[p]))) ++p;
  if (p >= t.size()) return -1;
  long v = 0;
  while (p < t.size() && isdigit(static_cast<unsigned char>(t[p]))) {
    // Digits past the cap are still consumed but ignored, so the value cannot overflow: "1234567"
    // yields 123456 and p ends after the 7.
    if (v < 100000) v = v * 10 + (t[p] - '0');
    ++p;
  }
  return v;
}

// Hours and minutes to add for a zone text; false when the zone is unknown.
bool ZoneOffset(std::string_view t, size_t p, long& hours, long& add) {
  add = hours = 0;
  // A numeric zone is the offset to take away to reach UTC, so its sign is turned round: "+0130"
  // gives hours -1 and add -30.
  if (t[p] == '+' || t[p] == '-') {
    if (p + 4 >= t.size()) return false;
    for (int i = 1; i <= 4; ++i)
      if (!isdigit(static_cast<unsigned char>(t[p + i]))) return false;
    long hh = (t[p + 1] - '0') * 10 + (t[p + 2] - '0');
    long mm = (t[p + 3] - '0') * 10 + (t[p + 4] - '0');
    hours = t[p] == '+' ? -hh : hh;
    add = t[p] == '+' ? -mm : mm;
    return true;
  }
  // Named zones give whole hours only, with add left at 0; the zone text only has to begin with
  // the name.
  static const struct {
    const char* name;
    int hours;
  } zones[] = {{"gmt", 0}, {"utc", 0}, {"cet", 0}, {"wet", 0}, {"pst", 8},  {"pdt", 7},  {"mst", 7}, {"mdt", 6},
               {"cst", 6}, {"cdt", 5}, {"est", 5}, {"edt", 5}, {"met", -1}, {"bst", -1}, {"ut", 0}};
  for (const auto& z : zones)
    if (t.compare(p, strlen(z.name), z.name) == 0) {
      hours = z.hours;
      return true;
    }
  return false;
}

}  // namespace

DateFields ParseDate(const char* text, int zone_minutes) {
  // Dates are short: a lower-case copy on the stack (longer texts are cut).
  char low[128];
  size_t n = 0;
  // The copy stops at 128 bytes; a null text parses as empty and yields the unparsed result.
  for (const char* c = text ? text : ""; *c && n < sizeof low; ++c)
    low[n++] = *c >= 'A' && *c <= 'Z' ? char(*c + 32) : *c;  // ASCII only: names of months and zones
  std::string_view t(low, n);
  size_t p = 0;
  long day = NextNumber(t, p);
  if (day < 0) return {};
  while (p < t.size() && !isalpha(static_cast<unsigned char>(t[p]))) ++p;
  if (p >= t.size()) return {};
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  long mon = 0;
  for (int m = 0; m < 12; ++m)
    if (t.compare(p, 3, kMonths[m]) == 0) mon = m + 1;
  // With no known month name, the month is taken from the current local time instead of failing
  // the parse.
  if (mon == 0) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    mon = tm.tm_mon > 0 ? tm.tm_mon : 1;
  }
  long year = NextNumber(t, p);
  if (year < 0) return {};
  // Two-digit years 80..99 become 19xx and 00..79 become 20xx; years 1900..1950 move up a century,
  // so 1925 becomes 2025.
  if (year < 100)
    year += year >= 80 ? 1900 : 2000;
  else if (year >= 1900 && year <= 1950)
    year += 100;
  long hour = NextNumber(t, p), min = NextNumber(t, p), sec = NextNumber(t, p);
  if (hour < 0) hour = 0;
  if (min < 0) min = 0;
  if (sec < 0 || sec > 60) sec = 0;
  {
    while (p < t.size() && !isalpha(static_cast<unsigned char>(t[p])) && t[p] != '+' && t[p] != '-') ++p;
    long hours = 0, add = 0;
    if (p < t.size() && ZoneOffset(t, p, hours, add)) hour += hours, min += add;
  }
  // Division truncates toward zero, so a negative offset gives negative hours and minutes: -330
  // gives -5 and -30.
  hour += zone_minutes / 60;
  min += zone_minutes % 60;
  // Two steps each absorb up to two hours of minute overflow; the hour then wraps by one day at
  // most, and anything further is clamped rather than carried.
  for (int i = 0; i < 2 && min < 0; ++i) min += 60, --hour;
  for (int i = 0; i < 2 && min > 59; ++i) min -= 60, ++hour;
  if (hour < 0) hour += 24, --day;
  if (hour > 23) hour -= 24, ++day;
  min = std::clamp(min, 0L, 59L);
  hour = std::clamp(hour, 0L, 23L);
  if (mon > 12) mon = 12;
  // A day before the 1st becomes the last day of the previous month, and one past the end becomes
  // the 1st of the next; "1 Jan 2030 00:30:00 +0100" at zone 0 gives hour -1, so 31.12.2029 23:30.
  if (day < 1) {
    if (--mon < 1) mon = 12, --year;
    day = MonthDays(int(mon), int(year));
  } else if (day > MonthDays(int(mon), int(year))) {
    day = 1;
    if (++mon > 12) mon = 1, ++year;
  }
  return DateFields{true, int(day), int(mon), int(year), int(hour), int(min), int(sec)};
}

std::string ConvertDate(const char* text, int zone_minutes) {
  const DateFields d = ParseDate(text, zone_minutes);
  if (!d.parsed) return text ? text : "";
  char buf[64];
  snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d.day, d.mon, d.year, d.hour, d.min, d.sec);
  return buf;
}

int64_t DateFields::Sortable() const {
  // Every month counts as 31 days and every year as 12 such months from 1999, so the number orders
  // dates correctly but is not seconds since an epoch.
  return sec + min * 60LL + hour * 3600LL + day * 86400LL + mon * 2678400LL + (year - 1999LL) * 32140800LL;
}
