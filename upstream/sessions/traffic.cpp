// Traffic accounting. The connection table counts the bytes of each slot
// (sTrafin, sTrafout); once a second they move into the rings and into the
// totals of the slot's host.
//
// "volume.dat" (data folder), one line per configured host, CR LF:
//   number,received,sent,address,name,port,file
// the two totals in bytes as "%f" (C locale); `file` is the number N of the
// host's "multi" file, which is what a line belongs to: several hosts may
// share a name (one server, several ports or accounts), and host numbers
// follow the order of loading. A ',' or '%' or a control character in the
// address or the name is written as "%XX", so a host name can never add a
// field or a line. The older form ends after the name; its lines are read
// once by number and name (then by name) and written in the new form.
// "Vol-<name>.ini" (hosts folder), one per host: section <name>, keys "in"
// and "out". <name> is the host name with every character other than
// letters, digits, '.', '-' and '_' made '_' (and no leading dot): peers
// announce their names, and an announced name must not choose a path.
#include "upstream/sessions/traffic.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "conn/slots.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "upstream/sessions/hosts.h"

TrafficEntry traf[kTrafEntries + 1];
int traf_ctr = 1, traf_htr = 1, traf_htc = 0, traf_dtr = 1, traf_dtc = 0;
long traf_htn = 12, traf_dtn = 300;
long traf_htime = 0, traf_daytime = 0;
int traf_changed = 0;

namespace {

constexpr size_t kFieldMax = 200;

int Next(int i) { return i >= kTrafEntries ? 1 : i + 1; }

// The fields of one ring (day or hour) in a traffic entry.
struct Ring {
  long TrafficEntry::*in;
  long TrafficEntry::*out;
  long TrafficEntry::*n;
  long TrafficEntry::*t;
};
Ring DayRing() {
  return {&TrafficEntry::traf_dayin, &TrafficEntry::traf_dayout, &TrafficEntry::traf_dayn, &TrafficEntry::traf_dayt};
}
Ring HourRing() {
  return {&TrafficEntry::traf_hrin, &TrafficEntry::traf_hrout, &TrafficEntry::traf_hrn, &TrafficEntry::traf_hrt};
}

// One second into the ring's current bucket; a full bucket is closed with
// its time and the ring moves on to an empty one.
void RingSecond(const Ring& r, long& time, int& pos, int& count, long length) {
  ++time;
  traf[pos].*r.n = ++count;
  if (count < length) return;
  traf[pos].*r.t = time;
  pos = Next(pos);
  traf[pos].*r.in = traf[pos].*r.out = 0;
  traf[pos].*r.n = 1;
  count = 0;
}

std::string Fixed(double v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 6);
  return std::string(b, r.ptr);
}

double ParseDouble(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ',' || c == '%' || c < 0x20 || c == 0x7f) {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexDigit(s[i + 1])) >= 0 && (lo = HexDigit(s[i + 2])) >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Used(int n) { return n >= 1 && n <= MAXHOST && host[n].mode != kHostFree; }

std::string VolPath(const std::string& name) {
  return plat::PathIn(plat::Dir::Hosts, "Vol-" + VolumeFileName(name) + ".ini");
}

int WriteHostFile(int n) {
  const AHOST2& h = host[n];
  std::string section = VolumeFileName(h.name);
  std::string text = "[" + section + "]\r\nin=" + Fixed(h.volin) + "\r\nout=" + Fixed(h.volout) + "\r\n";
  std::string path = VolPath(h.name);
  plat::MakeDirs(plat::DirPath(plat::Dir::Hosts));
  if (!plat::WriteFileAtomic(path, text, 0644, false)) {
    eprint("VolumeSave(): Cannot create volume file (%s). Reason: %d\r\n", path.c_str(), errno);
    return -1;
  }
  return 0;
}

void CheckLimit(int n) {
  AHOST2& h = host[n];
  if (h.ilimit < 1 || h.volin / 1024 / 1024 < double(h.ilimit)) return;
  eprint("Host # %d (%s) exceeded download volume.\r\n", n, h.name.c_str());
  if (flag_volstop) {
    h.disable = kDisableConfig;
    eprint("Host # %d (%s) disabled: Download volume exceeded.\r\n", n, h.name.c_str());
  }
}

}  // namespace

std::string VolumeFileName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    out += ok ? char(c) : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  if (out.size() > kFieldMax) out.resize(kFieldMax);
  return out;
}

void CreateTrafficPens() {
  for (TrafficEntry& e : traf) {
    e = {};
    e.traf_hrn = e.traf_dayn = 1;
  }
  traf_htn = 12;   // 300 buckets of 12 s: one hour
  traf_dtn = 300;  // 300 buckets of 5 min: 25 hours
  traf_ctr = traf_htr = traf_dtr = 1;
  traf_htc = traf_dtc = 0;
  traf_htime = traf_daytime = 0;
  traf_changed = 0;
}

void TrafficSecond() {
  // 1. The seconds ring; a full turn saves changed totals.
  traf_ctr = Next(traf_ctr);
  if (traf_ctr == 1 && traf_changed) {
    VolumeSave();
    traf_changed = 0;
  }
  // 2. The day and hour rings count the second into their bucket.
  RingSecond(DayRing(), traf_daytime, traf_dtr, traf_dtc, traf_dtn);
  RingSecond(HourRing(), traf_htime, traf_htr, traf_htc, traf_htn);
  // 3. The new second starts empty.
  traf[traf_ctr].traf_sumin = traf[traf_ctr].traf_sumout = 0;
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    h.trafin[traf_ctr] = h.trafout[traf_ctr] = 0;
    if (h.trafacti > 0) --h.trafacti;
    if (h.trafacto > 0) --h.trafacto;
  }
  // 4. Every slot's bytes of the last second.
  TrafficEntry &second = traf[traf_ctr], &hour = traf[traf_htr], &day = traf[traf_dtr];
  for (int s = 1; s <= kMaxSlots; ++s) {
    long in = cs[s].sTrafin, out = cs[s].sTrafout;
    cs[s].sTrafin = cs[s].sTrafout = 0;
    if (in == 0 && out == 0) continue;
    traf_changed = 1;
    second.traf_sumin += in;
    second.traf_sumout += out;
    hour.traf_hrin += in;
    hour.traf_hrout += out;
    day.traf_dayin += in;
    day.traf_dayout += out;
    int n = cs[s].as_servernumber;
    if (n < 1 || n > MAXHOST) continue;
    AHOST2& h = host[n];
    if (in) {
      h.trafin[traf_ctr] += in;
      h.volin += double(in);
      h.trafacti = 300;
    }
    if (out) {
      h.trafout[traf_ctr] += out;
      h.volout += double(out);
      h.trafacto = 300;
    }
  }
}

void HostRate(int n, int seconds, long& in, long& out) {
  in = out = 0;
  if (n < 1 || n > MAXHOST) return;
  if (seconds > kTrafEntries) seconds = kTrafEntries;
  for (int i = 0, at = traf_ctr; i < seconds; ++i, at = at <= 1 ? kTrafEntries : at - 1) {
    in += host[n].trafin[at];
    out += host[n].trafout[at];
  }
}

void TotalRate(int seconds, long& in, long& out) {
  in = out = 0;
  if (seconds > kTrafEntries) seconds = kTrafEntries;
  for (int i = 0, at = traf_ctr; i < seconds; ++i, at = at <= 1 ? kTrafEntries : at - 1) {
    in += traf[at].traf_sumin;
    out += traf[at].traf_sumout;
  }
}

int VolumeRead() {
  print("Reading volume...\r\n");
  std::string path = plat::PathIn(plat::Dir::Data, "volume.dat");
  std::string text;
  if (!plat::ReadFile(path, text)) {
    if (aDsp) print("VolumeRead(): Cannot find volume file (%s). Reason: %d\r\n", path.c_str(), ENOENT);
    return -1;
  }
  std::vector<bool> taken(size_t(MAXHOST) + 1, false);
  for (const std::string& line : plat::SplitLines(text)) {
    if (line.empty()) continue;
    std::vector<std::string_view> f;
    std::string_view rest = line;
    for (int i = 0; i < 4; ++i) {
      size_t c = rest.find(',');
      if (c == std::string_view::npos) break;
      f.push_back(rest.substr(0, c));
      rest.remove_prefix(c + 1);
    }
    if (f.size() < 4) {
      print("Illegal data in volume skipped (%s)\r\n", line.c_str());
      continue;
    }
    int number = int(std::strtol(std::string(f[0]).c_str(), nullptr, 10));
    double vin = ParseDouble(f[1]), vout = ParseDouble(f[2]);
    std::vector<std::string_view> tail;
    for (size_t c; (c = rest.find(',')) != std::string_view::npos; rest.remove_prefix(c + 1))
      tail.push_back(rest.substr(0, c));
    tail.push_back(rest);
    std::string ips = Unescape(f[3]), name = Unescape(tail[0]);
    int found = 0;
    if (tail.size() >= 3) {
      long file = std::strtol(std::string(tail[2]).c_str(), nullptr, 10);
      for (int n = 1; n <= MAXHOST && !found; ++n)
        if (Used(n) && file >= 1 && host[n].ini == file) found = n;
    } else {
      // The older form: the host of that number when it still has that
      // name, else the first of that name not yet given its totals.
      auto free_named = [&](int n) { return Used(n) && !taken[n] && host[n].name == name; };
      if (number >= 1 && number <= MAXHOST && free_named(number)) found = number;
      for (int n = 1; n <= MAXHOST && !found; ++n)
        if (free_named(n) && host[n].ips == ips) found = n;
      for (int n = 1; n <= MAXHOST && !found; ++n)
        if (free_named(n)) found = n;
      if (!found && Used(number) && !taken[number] && host[number].volin == 0 && host[number].volout == 0) {
        print("Volume: Hostname not found, number used (%d)[%s][%s]\r\n", number, name.c_str(),
              host[number].name.c_str());
        found = number;
      }
    }
    if (!found || taken[found]) {
      print("Host removed - volume discarded (%s)\r\n", line.c_str());
      continue;
    }
    taken[found] = true;
    host[found].volin = vin;
    host[found].volout = vout;
    CheckLimit(found);
  }
  return 0;
}

int VolumeSave() {
  if (hDsp > 1) print("Saving Volume...\r\n");
  std::string text;
  for (int n = 1; n <= MAXHOST; ++n) {
    const AHOST2& h = host[n];
    if (!Used(n) || h.ini == 0) continue;
    std::string ips = Escape(h.ips), name = Escape(h.name);
    if (ips.size() > kFieldMax) {
      print("VolumeSave: Host # %d: IPS is too long\r\n", n);
      continue;
    }
    if (name.size() > kFieldMax) {
      print("VolumeSave: Host # %d: Name is too long\r\n", n);
      continue;
    }
    text += std::to_string(n) + "," + Fixed(h.volin) + "," + Fixed(h.volout) + "," + ips + "," + name + "," +
            std::to_string(h.port) + "," + std::to_string(h.ini) + "\r\n";
  }
  std::string path = plat::PathIn(plat::Dir::Data, "volume.dat");
  if (!plat::WriteFileAtomic(path, text)) {
    eprint("VolumeSave(): Cannot create volume file (%s). Reason: %d\r\n", path.c_str(), errno);
    return -1;
  }
  int rc = 0;
  for (int n = 1; n <= MAXHOST; ++n)
    if (Used(n) && WriteHostFile(n) != 0) rc = -1;
  if (hDsp > 1) print("Volume saved to disk.\r\n");
  return rc;
}

int VolumeSaveHost(int n) {
  if (!Used(n) || host[n].ini != 0) return 0;
  // A record that never carried traffic has nothing to keep.
  if (host[n].volin == 0 && host[n].volout == 0) return 0;
  return WriteHostFile(n);
}

int VolumeReadHost(int n) {
  if (!Used(n)) return 1;
  AHOST2& h = host[n];
  if (h.ini != 0) {
    print("Predefined host... skip!\r\n");
    return 1;
  }
  std::string path = VolPath(h.name), section = VolumeFileName(h.name), v;
  h.volin = plat::IniRead(path, section, "in", v) && v != "*" ? ParseDouble(v) : 0;
  h.volout = plat::IniRead(path, section, "out", v) && v != "*" ? ParseDouble(v) : 0;
  return 0;
}

int TrafficReset(int n) {
  if (n > 0) {
    if (!Used(n)) return 1;
    AHOST2& h = host[n];
    h.volin = h.volout = 0;
    print("Traffic of host #%d (%s) reset.\r\n", n, h.name.c_str());
    // A host without a "multi" file keeps its totals in a file of its own.
    if (h.ini == 0) plat::RemoveFile(VolPath(h.name));
    return VolumeSave() == 0 ? 0 : 2;
  }
  for (int i = 1; i <= MAXHOST; ++i) host[i].volin = host[i].volout = 0;
  for (const std::string& f : plat::ScanDir(plat::DirPath(plat::Dir::Hosts), "Vol-*.ini", plat::ScanKind::Files))
    plat::RemoveFile(plat::PathIn(plat::Dir::Hosts, f));
  print("All traffic counters deleted.\r\n");
  return VolumeSave() == 0 ? 0 : 2;
}
