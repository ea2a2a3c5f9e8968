// Settings access and the start-up pass over the settings table.
#include "core/settings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"

// First X-macro pass: each entry of settings_list.h becomes a process-wide variable initialised to
// its default, a long for numbers and a 256-byte buffer for texts. The trailing bounds of numeric
// entries are ignored in this pass.
#define DNUM(s, k, v, d, ...) long v = d;
#define SNUM(s, k, v, d, ...) long v = d;
#define DSTR(s, k, v, d) char v[256] = d;
#define SSTR(s, k, v, d) char v[256] = d;
#include "core/settings_list.h"
#undef DNUM
#undef SNUM
#undef DSTR
#undef SSTR

std::string cmdline_ini;
int special_mode = 0;
std::string gpp_name = "orvalt.ini";
uint32_t subnet_ip = 0;
std::vector<std::string> def_keys;
std::vector<std::string> root_headers;
long flag_down_fullspeed = 0;
long flag_upload_fullspeed = 0;

namespace {

struct NumSetting {
  const char* section;
  const char* key;
  long* var;
  long def, lo, hi;
};
struct TextSetting {
  const char* section;
  const char* key;
  char* var;
  const char* def;
};

// Only DNUM entries produce rows {section, key, variable address, default, lo, hi}; the other
// kinds expand to nothing, so kDefaultNums holds exactly the DNUM settings.
#define DNUM(s, k, v, d, ...) {#s, #k, &v, d, __VA_ARGS__},
#define SNUM(s, k, v, d, ...)
#define DSTR(s, k, v, d)
#define SSTR(s, k, v, d)
const NumSetting kDefaultNums[] = {
#include "core/settings_list.h"
};
#undef DNUM
#undef SNUM
// Only SNUM is redefined here; DSTR and SSTR still expand to nothing from the pass above.
#define DNUM(s, k, v, d, ...)
#define SNUM(s, k, v, d, ...) {#s, #k, &v, d, __VA_ARGS__},
const NumSetting kServerNums[] = {
#include "core/settings_list.h"
};
#undef SNUM
#undef DSTR
// DNUM stays empty from the pass above, and each DSTR row stores the 256-byte buffer itself as
// var.
#define SNUM(s, k, v, d, ...)
#define DSTR(s, k, v, d) {#s, #k, v, d},
const TextSetting kDefaultTexts[] = {
#include "core/settings_list.h"
};
#undef DSTR
#undef SSTR
// DNUM and SNUM are still empty here, so kServerTexts holds exactly the SSTR settings.
#define DSTR(s, k, v, d)
#define SSTR(s, k, v, d) {#s, #k, v, d},
const TextSetting kServerTexts[] = {
#include "core/settings_list.h"
};
#undef DNUM
#undef SNUM
#undef DSTR
#undef SSTR

std::string MainIni() { return plat::PathIn(plat::Dir::Start, "orvalt.ini"); }

// Values below lo become lo and values above hi become hi: Clamp(50, 128, 1000000) is 128, while
// Clamp(5000, 128, 1000000) stays 5000.
long Clamp(long v, long lo, long hi) { return v < lo ? lo : (v > hi ? hi : v); }

void ReadNums(const NumSetting* t, size_t n) {
  // Each variable takes the file's value, or its default when the key is missing or empty, and is
  // then clamped, so a default outside lo..hi is clamped too.
  for (size_t i = 0; i < n; ++i) *t[i].var = Clamp(Gppl(t[i].section, t[i].key, t[i].def), t[i].lo, t[i].hi);
}
void ReadTexts(const TextSetting* t, size_t n) {
  // A missing, empty or too long value leaves the default text in the buffer.
  for (size_t i = 0; i < n; ++i) GppS(t[i].section, t[i].key, t[i].def, t[i].var);
}

void SetText(char* var, const char* value) { std::snprintf(var, 256, "%s", value); }

// An empty text, or the word "default" in any case, counts as not set.
bool Unset(const char* v) { return v[0] == 0 || ::strcasecmp(v, "default") == 0; }

// A listening port: 1..65535 is used, 0 only where it switches the listener off.
long Port(long v, long def, bool zero_ok) {
  if (v == 0 && zero_ok) return 0;
  // For example, Port(70000, 119, false) gives 119, Port(0, 119, false) gives 119 and Port(0, 0,
  // true) gives 0.
  return (v >= 1 && v <= 65535) ? v : def;
}

// File-type tables, each at most 1000 entries of lower-case ".ext" texts.
constexpr size_t kMaxTypes = 1000;
std::vector<std::string> known_types;
std::vector<std::string> excluded_types;

std::string LowerDot(const char* s) {
  std::string t = ".";
  // For example, "JPG" becomes ".jpg"; the caller has already stripped any leading dot.
  for (; *s; ++s) t += char(std::tolower((unsigned char)*s));
  return t;
}

}  // namespace

// ---- access to the current file ----

void SetIniFile() { gpp_name = cmdline_ini.empty() ? MainIni() : plat::PathIn(plat::Dir::Start, cmdline_ini); }

void SetIniPath(const std::string& path) { gpp_name = path; }

long Gppl(const char* section, const char* key, long def) {
  std::string v;
  // Only a missing or empty value gives def; otherwise strtol reads the leading digits, so "12abc"
  // gives 12 and "abc" gives 0, not def.
  if (!plat::IniRead(gpp_name, section, key, v) || v.empty()) return def;
  return std::strtol(v.c_str(), nullptr, 10);
}

int Wppl(const char* section, const char* key, long value) {
  std::string v = std::to_string(value);
  if (!plat::IniWrite(gpp_name, section, key, v.c_str(), 0600)) {
    eprint("Wppl(%s,%s,%ld) --> ERROR !\r\n", section, key, value);
    return -1;
  }
  return 0;
}

const char* GppS(const char* section, const char* key, const char* def, char* out) {
  std::string v;
  // Values longer than plat::kIniValueMax count as missing, which bounds this copy; the fallback
  // below writes up to 256 bytes, so out must hold that many.
  if (plat::IniRead(gpp_name, section, key, v) && !v.empty() && v.size() <= plat::kIniValueMax) {
    std::memcpy(out, v.c_str(), v.size() + 1);
    return out;
  }
  // When def is out itself, its current content is kept; a null def gives an empty text. The
  // nullptr return tells callers that the default was used.
  if (out != def) std::snprintf(out, 256, "%s", def ? def : "");
  return nullptr;
}

int WppS(const char* section, const char* key, const char* value) {
  size_t ls = std::strlen(section), lk = std::strlen(key), lv = std::strlen(value);
  // Section, key and value are each limited to 200 characters; any longer one is logged in full
  // and nothing is written.
  if (ls > 200 || lk > 200 || lv > 200) {
    eprint("WppS: Value too long:\r\n");
    eprint("Section: %d [%s]\r\n", int(ls), section);
    eprint("Keyname: %d [%s]\r\n", int(lk), key);
    eprint("Value: %d [%s]\r\n", int(lv), value);
    return -1;
  }
  if (!plat::IniWrite(gpp_name, section, key, value, 0600)) {
    eprint("WppS(%s,%s,%ld) --> ERROR !\r\n", section, key, long(lv));
    return -1;
  }
  return 0;
}

double GppF(const char* section, const char* key, double def) {
  char buf[256];
  // With an empty default, GppS fails only for a missing or empty value, so def is used only then;
  // a non-numeric text gives 0.0.
  if (!GppS(section, key, "", buf)) return def;
  return std::strtod(buf, nullptr);
}

char* fgetscr(char* buffer, int size, FILE* file) {
  if (!std::fgets(buffer, size, file)) return nullptr;
  size_t n = std::strlen(buffer);
  // A trailing LF and then a trailing CR are removed, so both "x\n" and "x\r\n" become "x".
  if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = 0;
  if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = 0;
  return buffer;
}

// ---- addresses ----

uint32_t IpsToIp(const char* text) {
  if (!text) return 0;
  long part[4] = {0, 0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      p = std::strchr(p, '.');
      if (!p) {
        eprint("IpsToIp(%s): Illegal IP-format: Any of three necessary dots not found !\r\n", text);
        return 0;
      }
      ++p;
    }
    part[i] = std::strtol(p, nullptr, 10);
  }
  for (long v : part) {
    if (v > 255 || v < 0) {
      eprint("IpsToIp(%s): Illegal IP-format: Any number is higer than 255 (forbidden) !\r\n", text);
      return 0;
    }
  }
  return uint32_t(part[0]) | (uint32_t(part[1]) << 8) | (uint32_t(part[2]) << 16) | (uint32_t(part[3]) << 24);
}

const char* IpToIps(uint32_t a) {
  // The result lives in a static buffer that each call overwrites; like IpsToIp, it puts the low
  // byte first.
  static char buf[20];
  std::snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", (unsigned long)(a & 255), (unsigned long)((a >> 8) & 255),
                (unsigned long)((a >> 16) & 255), (unsigned long)(a >> 24));
  return buf;
}

// ---- file types ----

void ReadFileTypes() {
  known_types.clear();
  excluded_types.clear();
  // The built-in tables are rebuilt on every call, and filetype.txt only adds to them.
  for (const char* t : {".exe", ".com", ".bat", ".cmd", ".scr", ".inf", ".reg", ".pif"}) excluded_types.push_back(t);
  for (const char* t : {".jpg", ".jpeg", ".jpe", ".jfif", ".gif", ".pcx", ".tif", ".bmp", ".png", ".mpg", ".mpeg",
                        ".ra",  ".ram",  ".rm",  ".mp3",  ".mp2", ".avi", ".wmv", ".mov", ".asf", ".txt", ".rtf",
                        ".htm", ".html", ".zip", ".lha",  ".arc", ".uue", ".csv", ".sfv", ".nfo", ".rar", ".par"})
    known_types.push_back(t);
  // This adds .r00 to .r99, .s00 to .s99 and .p00 to .p99 (300 entries) to the 33 named ones, so
  // known_types starts with 333 entries.
  for (char c : {'r', 's', 'p'})
    for (int i = 0; i < 100; ++i) {
      char b[8];
      std::snprintf(b, sizeof b, ".%c%02d", c, i);
      known_types.push_back(b);
    }
  std::string text;
  if (!plat::ReadFile(plat::PathIn(plat::Dir::Data, "filetype.txt"), text)) return;
  for (std::string line : plat::SplitLines(text)) {
    // Reading stops for every line, including exclusion lines, once known_types reaches 1000
    // entries, which leaves 667 places for the file.
    if (known_types.size() >= kMaxTypes) break;
    if (line.size() > 249) line.resize(249);
    if (line.empty() || line[0] == ';') continue;
    const char* p = line.c_str();
    // The accepted forms are "ext", ".ext", "-ext", ".-ext", "-.ext" and ".-.ext"; a '-' puts the
    // entry in the excluded table.
    if (*p == '.') ++p;
    bool exclude = *p == '-';
    if (exclude) ++p;
    if (*p == '.') ++p;
    if (!*p) continue;  // a blank entry would match every name
    auto& table = exclude ? excluded_types : known_types;
    if (table.size() >= kMaxTypes) continue;
    table.push_back(LowerDot(p));
    if (aDsp) print("Extended FileTpye (%d): %s\r\n", int(table.size()), table.back().c_str());
  }
}

const char* IsPicture(const char* name) {
  if (!name) return nullptr;
  std::string low;
  for (const char* s = name; *s; ++s) low += char(std::tolower((unsigned char)*s));
  for (const std::string& t : known_types) {
    // The extension may occur anywhere in the name unless a space precedes it, and the tables are
    // searched in order: "a.jpg.txt" gives ".jpg". The pointer returned stays valid until
    // ReadFileTypes runs again.
    for (size_t pos = low.find(t); pos != std::string::npos; pos = low.find(t, pos + 1))
      if (pos == 0 || low[pos - 1] != ' ') return t.c_str();
  }
  return nullptr;
}

bool IsExcludedType(const char* name) {
  std::string low;
  for (const char* s = name; *s; ++s) low += char(std::tolower((unsigned char)*s));
  for (const std::string& t : excluded_types)
    if (low.size() >= t.size() && low.compare(low.size() - t.size(), t.size(), t) == 0) return true;
  return false;
}

// ---- start-up passes ----

bool ReadDefaultSettings() {
  std::string main = MainIni();
  // Without orvalt.ini nothing is read and no folders are created.
  if (!plat::FileExists(main)) return false;
  std::vector<std::string> files{main};
  if (!cmdline_ini.empty()) files.push_back(plat::PathIn(plat::Dir::Start, cmdline_ini));
  for (size_t f = 0; f < files.size(); ++f) {
    SetIniPath(files[f]);
    if (f == 0) {
      // The main file sets every DNUM and DSTR variable, falling back to defaults where a key is
      // missing; the command-line file then changes only the keys it has.
      ReadNums(kDefaultNums, std::size(kDefaultNums));
      ReadTexts(kDefaultTexts, std::size(kDefaultTexts));
    } else {
      // The command-line file overrides only what it sets.
      for (const auto& s : kDefaultNums) {
        std::string v;
        if (plat::IniRead(gpp_name, s.section, s.key, v) && !v.empty())
          *s.var = Clamp(std::strtol(v.c_str(), nullptr, 10), s.lo, s.hi);
      }
      // The variable serves as both default and output, so its value from the main file stays when
      // this file lacks the key.
      for (const auto& s : kDefaultTexts) GppS(s.section, s.key, s.var, s.var);
    }
  }
  def_keys.clear();
  // A missing keyN gives an empty text, so def_keys ends with exactly `keywords` entries (none
  // when keywords is 0 or less).
  for (long i = 1; i <= keywords; ++i) {
    char k[32], v[256];
    std::snprintf(k, sizeof k, "key%ld", i);
    GppS("default", k, "", v);
    def_keys.emplace_back(v);
  }
  // The current file goes back to the command-line file, or orvalt.ini when none was given, for
  // the later passes.
  SetIniFile();

  // Paths with a wildcard or without any folder separator are not usable.
  if (filedir[0] == 0 || std::strchr(filedir, '*') || (!std::strchr(filedir, '\\') && !std::strchr(filedir, '/')))
    SetText(filedir, "files");
  struct {
    plat::Dir d;
    const char* v;
  } dirs[] = {
      {plat::Dir::Log, logdir},    {plat::Dir::Bag, bagdir},       {plat::Dir::Msg, msgdir},
      {plat::Dir::Data, datadir},  {plat::Dir::Server, serverdir}, {plat::Dir::Temp, tempdir},
      {plat::Dir::Hosts, hostdir}, {plat::Dir::Files, filedir},
  };
  for (const auto& d : dirs) {
    plat::SetDir(d.d, d.v);
    // Every folder except the files folder is created; the files folder is only recorded.
    if (d.d != plat::Dir::Files) plat::MakeDirs(plat::DirPath(d.d));
  }
  return true;
}

void InitServerParameters() {
  SetIniFile();
  ReadNums(kServerNums, std::size(kServerNums));
  ReadTexts(kServerTexts, std::size(kServerTexts));

  // The per-connection output budget: share_speed wins when set.
  if (share_speed == 0) share_speed = send_bytes;
  // For example, share_speed 0 and send_bytes 50 give 128 for both; the two always end equal.
  share_speed = Clamp(share_speed, 128, 1000000);
  send_bytes = share_speed;

  portNntp = Port(portNntp, 119, false);
  portHttp = Port(portHttp, 81, false);
  // The listener ports that accept 0 can be switched off; portSmtp also falls back to 0, so an
  // invalid value leaves it off.
  MyNNTP = Port(MyNNTP, 119, true);
  MyHTTP = Port(MyHTTP, 81, true);
  portSmtp = Port(portSmtp, 0, true);

  if (share_max > 20) {
    share_max = 20;
    wprint("Maximum sharing conections limited to 20\r\n");
  }

  if (fAutoDecode) {
    struct {
      const char* v;
      const char* msg;
    } need[] = {{ad_srcpath, "missing: ad_srcpath= \r\n"},
                {ad_donpath, "missing: ad_donpath= \r\n"},
                {ad_despath, "missing: ad_despath= \r\n"}};
    // Every missing path is logged, and any single one of them switches automatic decoding off.
    for (const auto& n : need)
      if (n.v[0] == 0) {
        fAutoDecode = 0;
        eprint("%s", n.msg);
      }
  }
  if (fAutoBag && ab_srcpath[0] == 0) {
    fAutoBag = 0;
    eprint("missing: ab_srcpath= \r\n");
  }
  // The default source folder is filled in whenever automatic bagging is off, including when it
  // was just switched off for lack of a path.
  if (!fAutoBag && ab_srcpath[0] == 0) SetText(ab_srcpath, plat::DirPath(plat::Dir::BagInput).c_str());
  if (Unset(fAutoPostDir)) SetText(fAutoPostDir, plat::DirPath(plat::Dir::AutoPost).c_str());
  if (Unset(PicSortDir)) SetText(PicSortDir, plat::DirPath(plat::Dir::PicSort).c_str());
  // An update-host list of just "*" switches host updating off.
  if (fUpdateHosts && std::strcmp(nUpdateHosts, "*") == 0) fUpdateHosts = 0;
  if (Unset(watchanswer)) SetText(watchanswer, "@>");
  {
    // Commas are put around the list: "a,b" becomes ",a,b,".
    std::string framed = "," + std::string(online_ignore) + ",";
    SetText(online_ignore, framed.c_str());
  }
  // An empty text leaves subnet_ip at 0, and an invalid one is logged by IpsToIp and gives 0 as
  // well.
  subnet_ip = subnet_ips[0] ? IpsToIp(subnet_ips) : 0;

  // Programs the reader starts: the desktop's opener and the user's editor.
  const char* editor = std::getenv("EDITOR");
  if (textviewer[0] == 0) SetText(textviewer, "xdg-open");
  if (picviewer[0] == 0) SetText(picviewer, "xdg-open");
  if (newsreader[0] == 0) SetText(newsreader, "xdg-open");
  // The editor comes from $EDITOR when it is set and not empty.
  if (texteditor[0] == 0) SetText(texteditor, editor && *editor ? editor : "xdg-open");
}

void ReadRootFlags() {
  SetIniFile();
  char buf[256];
  // MyDomain from [server] replaces the current value only when the key has a value of its own.
  if (GppS("server", "MyDomain", MyDomain, buf)) {
    SetText(MyDomain, buf);
    print("Root-Server: MyDomain: %s\r\n", MyDomain);
  }
  root_headers.clear();
  // [root] may list up to 20 lines, hd1..hdN; a count outside 0..20 is clamped.
  long n = Clamp(Gppl("root", "headerlines", 0), 0, 20);
  for (long i = 1; i <= n; ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "hd%ld", i);
    if (!GppS("root", key, "", buf)) continue;
    // A line needs ": " and at least 4 characters: "X: y" is kept, "X:y" is rejected, and missing
    // lines are skipped.
    if (!std::strstr(buf, ": ")) {
      eprint("Illegal root-header-line#%ld (colon space missing): %s\r\n", i, buf);
    } else if (std::strlen(buf) <= 3) {
      eprint("Illegal root-header-line#%ld (shorter than 4 chars): %s\r\n", i, buf);
    } else {
      root_headers.emplace_back(buf);
      if (aDsp) print("Root-Header#%ld  %s\r\n", i, buf);
    }
  }
}
