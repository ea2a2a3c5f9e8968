// Files of header retrieval: the per-host high-water file "High-<host>.ini"
// (hosts folder; sections High, Low, newgroups), the running number of the
// overview files ("!Xovrctr.txt"), the overview, scan and group list names.
// Host and group names come from upstream servers and settings: each is
// checked before it names a file.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/log.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/hosts.h"

// Builds on GroupNameSafe and adds five forbidden characters. Every path builder in this file
// calls it and returns an empty path or 0 on refusal, so no file is ever named from a refused
// name.
bool HeaderNameSafe(std::string_view name) {
  if (!GroupNameSafe(name)) return false;
  // Wildcards would widen the scans of "<host>--*" files; '=' and brackets
  // would break the high-water file's keys.
  for (char c : name)
    if (c == '*' || c == '?' || c == '=' || c == '[' || c == ']') return false;
  return true;
}

// Does no check of its own: HighRead and HighMarks check the host name before they use this path.
std::string HighFilePath(std::string_view hostname) {
  return plat::PathIn(plat::Dir::Hosts, "High-" + std::string(hostname) + ".ini");
}

// Returns 0 for an unsafe name, a missing key and text strtoll cannot read alike, so a caller
// cannot tell "unset" from "unreadable".
int64_t HighRead(std::string_view hostname, std::string_view section, std::string_view group) {
  if (!HeaderNameSafe(hostname) || !HeaderNameSafe(group)) return 0;
  std::string v;
  if (!plat::IniRead(HighFilePath(hostname), section, group, v)) return 0;
  return std::strtoll(v.c_str(), nullptr, 10);
}

namespace {

// Only the write path logs a refusal; reads refuse without a message.
bool HighNamesSafe(std::string_view hostname, std::string_view group) {
  if (HeaderNameSafe(hostname) && HeaderNameSafe(group)) return true;
  eprint("High-water mark refused: unsafe name (%.*s / %.*s)\r\n", int(hostname.size()), hostname.data(),
         int(group.size()), group.data());
  return false;
}

}  // namespace

// Opens, sets and saves the host's file for one value per call, so a run over many groups holds
// one HighMarks instead. False when the name is refused or the save fails.
bool HighWrite(std::string_view hostname, std::string_view section, std::string_view group, int64_t value) {
  HighMarks marks(hostname);
  return marks.Write(section, group, value) && marks.Save();
}

// An unsafe host gets an empty path; Read and Write check host_ again and refuse before touching
// file_, so nothing is ever set under that path.
HighMarks::HighMarks(std::string_view hostname)
    : host_(hostname), file_(HeaderNameSafe(hostname) ? HighFilePath(hostname) : std::string()) {}

int64_t HighMarks::Read(std::string_view section, std::string_view group) const {
  if (!HeaderNameSafe(host_) || !HeaderNameSafe(group)) return 0;
  std::string v;
  if (!file_.Get(section, group, v)) return 0;
  return std::strtoll(v.c_str(), nullptr, 10);
}

bool HighMarks::Write(std::string_view section, std::string_view group, int64_t value) {
  if (!HighNamesSafe(host_, group)) return false;
  file_.Set(section, group, std::to_string(value).c_str());
  return true;
}

// Nothing set means nothing to do and success. The hosts folder is made first because this may be
// the host's first high-water file.
bool HighMarks::Save() {
  if (!file_.Changed()) return true;
  plat::MakeDirs(plat::DirPath(plat::Dir::Hosts));
  if (file_.Save()) return true;
  eprint("High-water file not written (%s)\r\n", HighFilePath(host_).c_str());
  return false;
}

// A counter outside 1..999999 restarts at 1 and is written back, so the name's "%06ld" field
// always has six digits: 1000000 becomes 1.
long XoverNumber() {
  const std::string& dir = plat::DirPath(plat::Dir::Data);
  long n = CreateNumber(dir, "!Xovrctr.txt", 0, 0);
  if (n < 0) return -1;
  if (n > 999999 || n < 1) {
    n = 1;
    if (CreateNumber(dir, "!Xovrctr.txt", 2, 1) < 0) return -1;
  }
  return n;
}

// Host 3" news", number 42, local time 14:07 on the 5th of March gives "news-x000042-03051407.xov"
// in the group's folder. OverviewWaiting's pattern "<host>-x*.xov" finds exactly these.
std::string XoverFilePath(std::string_view group, std::string_view hostname) {
  if (!HeaderNameSafe(group) || !HeaderNameSafe(hostname)) return {};
  long n = XoverNumber();
  if (n < 0) {
    eprint("! Cannot create xover-file-number in (%s)! \r\n", plat::DirPath(plat::Dir::Data).c_str());
    return {};
  }
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char name[512];
  std::snprintf(name, sizeof name, "%.*s-x%06ld-%02d%02d%02d%02d.xov", int(hostname.size()), hostname.data(), n,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  return GroupFile(group, name);
}

// RangeFilesWaiting looks for "<host>--*.xhdr.dat.range" in the same temporary folder, which are
// names that begin with this base.
std::string ScanFileBase(std::string_view hostname, std::string_view group) {
  if (!HeaderNameSafe(group) || !HeaderNameSafe(hostname)) return {};
  return plat::PathIn(plat::Dir::Temp, std::string(hostname) + "--" + std::string(group) + ".xhdr");
}

std::string GroupListPath(std::string_view hostname) {
  if (!HeaderNameSafe(hostname)) return {};
  return plat::PathIn(plat::Dir::Hosts, "GrpList-" + std::string(hostname) + ".txt");
}

std::string PeerListPath(std::string_view hostname) {
  if (!HeaderNameSafe(hostname)) return {};
  return plat::PathIn(plat::Dir::Temp, std::string(hostname) + ".grp.dat");
}

// Host 3 without a bit of its own gets 1<<2 = 4. Hosts above 32 get 0 and then, like an unknown
// host, result 1 with the unknown bit.
int GetServerCode(std::string_view hostname, int n, uint32_t* code) {
  uint32_t bit = HostServerBit(hostname);
  if (bit == kUnknownServerBit && n >= 1 && n <= kHostLimit && n <= MAXHOST && host[n].ini)
    bit = n <= 32 ? uint32_t(1) << (n - 1) : 0;
  if (bit == kUnknownServerBit || bit == 0) {
    *code = kUnknownServerBit;
    return 1;
  }
  *code = bit;
  return 0;
}

// Fields are packed as decimal digit pairs into plain numbers, so 09:07:02 becomes 90702 and its
// leading zero is lost.
void NewgroupsStamp(long* date, long* time) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  *date = long(t.tm_year + 1900 - 2000) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
  *time = long(t.tm_hour) * 10000 + t.tm_min * 100 + t.tm_sec;
}
