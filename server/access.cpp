// The access list and the permission checks built on it.
//
// access.dat line forms (the first character decides, so a line is only ever
// taken as what it is written as):
//   digit ...          address pattern "," permission string
//   "*" or "+"         end of the address section; "*,user,password,perms"
//                      is a user line ("+" lines never are)
//   blank ; #          comment
//   anything else      peer server: marker, name "," permission string
#include "server/access.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "conn/slots.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "upstream/sessions/hosts.h"

// Each call of AccessPermission overwrites this with the bits of one permission string, so it
// holds the last string applied: flags in the low 16 bits, the number from an "S" in the upper 16.
uint32_t acc_permission = 0;
// Set to 1 by an "L" in any permission string; nothing in this file clears it again.
int acc_nolog = 0;

namespace {

// Byte limit of access.dat; a longer file is cut back to its last complete line.
constexpr size_t kAccessMax = 65000;
std::vector<std::string> access_lines;

std::string AccessPath() { return plat::PathIn(plat::Dir::Data, "access.dat"); }


// Splits `line` at its commas.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into `line`, which must outlive them. n commas give n+1 fields, so
  // "*,bob,pw,rp" gives four and an empty line one empty field.
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t p; (p = line.find(',', start)) != std::string_view::npos; start = p + 1)
    f.push_back(line.substr(start, p - start));
  f.push_back(line.substr(start));
  return f;
}

// A leading blank makes the whole line a comment, as does an empty line.
bool IsComment(std::string_view line) { return line.empty() || line[0] == ' ' || line[0] == ';' || line[0] == '#'; }
bool IsAddressLine(std::string_view line) { return !line.empty() && std::isdigit((unsigned char)line[0]); }
bool IsSectionEnd(std::string_view line) { return !line.empty() && (line[0] == '*' || line[0] == '+'); }
// The four classes never overlap, since each is decided by the first character; a line starting
// with a letter, for instance, is a peer line.
bool IsPeerLine(std::string_view line) { return !IsComment(line) && !IsAddressLine(line) && !IsSectionEnd(line); }

// Character-by-character comparison, blanks of the pattern skipped: the
// address must end where the pattern reaches its "," or the pattern reaches "*".
bool IpMatch(std::string_view pattern, std::string_view address) {
  size_t j = 0;
  for (char c : pattern) {
    if (c == ' ') continue;
    if (c == '*') return true;
    if (c == ',') return j == address.size();
    if (j >= address.size() || c != address[j]) return false;
    ++j;
  }
  // A pattern without "," or "*" never matches.
  return false;
}

// The file is the operator's secret store: keep it private to the owner.
void KeepPrivate(const std::string& path) {
  struct stat st {};
  // Mode bits 077 are the group and other permissions; any one of them set triggers the reset to
  // owner read and write.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), 0600);
    wprint("Access-file (%s) was open to other users: set to mode 0600.\r\n", path.c_str());
  }
}

// The line for a log text with the password field of a user line masked.
std::string MaskUserLine(std::string_view line) {
  // Example: "*,bob,secret,rp" becomes "*,bob,xxx,rp"; a line with fewer than four fields is
  // returned as it is.
  auto f = Fields(line);
  if (f.size() < 4) return std::string(line);
  // The +3 skips the three commas, so everything after the third comma is kept, commas included.
  return std::string(f[0]) + "," + std::string(f[1]) + ",xxx," +
         std::string(line.substr(f[0].size() + f[1].size() + f[2].size() + 3));
}

// `found_file` tells a missing or unreadable file from a name not in it; a name matches only a
// whole line, case and all.
int ListHas(const char* file, const char* name, bool& found_file) {
  std::string text;
  found_file = plat::ReadFile(plat::PathIn(plat::Dir::Data, file), text);
  if (!found_file) return 0;
  for (const std::string& l : plat::SplitLines(text))
    if (l == name) return 1;
  return 0;
}

}  // namespace

int ReadAccessFile() {
  // Cleared first, so after any failure below the list is empty.
  access_lines.clear();
  const std::string path = AccessPath();
  if (!plat::FileExists(path)) {
    eprint("Access-file not found (%s)\r\n", path.c_str());
    return 1;
  }
  KeepPrivate(path);
  std::string text;
  if (!plat::ReadFile(path, text)) {
    eprint("Error in reading access-file (%s)\r\n", path.c_str());
    return 1;
  }
  if (text.empty()) {
    eprint("Access-file is empty (%s)\r\n", path.c_str());
    return 1;
  }
  if (text.size() > kAccessMax) {
    wprint("Warning: Access-file too long (%ld bytes) : Truncated!!\r\n", long(text.size()));
    text.resize(kAccessMax);
    // A line cut by the truncation is not used: a shortened pattern matches more.
    size_t lf = text.rfind('\n');
    // Without any line end in the first kAccessMax bytes nothing is kept.
    text.resize(lf == std::string::npos ? 0 : lf + 1);
  }
  access_lines = plat::SplitLines(text);
  if (aDsp) print("Access-File (%s) read: 0k.\r\n", path.c_str());
  return 0;
}

int AccessCheckIp(const char* address) {
  if (ReadAccessFile() != 0) return std::string_view(address) == "127.0.0.1" ? 1 : 0;
  for (const std::string& line : access_lines) {
    if (line.size() < 2 || IsComment(line)) continue;
    // The first "*" or "+" line ends the search: address lines after it are never checked.
    if (IsSectionEnd(line)) return 2;
    if (!IsAddressLine(line)) continue;  // peer lines never match an address
    if (aDsp) print("IpCmp(%s)[%s]\r\n", address, line.c_str());
    if (!IpMatch(line, address)) continue;
    size_t comma = line.find(',');
    std::string_view perms = comma == std::string::npos ? std::string_view() : std::string_view(line).substr(comma + 1);
    // A "K" or "k" before any ";" refuses the address even though the pattern matched; "10.*,rpK"
    // refuses every 10. address.
    if (perms.substr(0, perms.find(';')).find_first_of("Kk") != std::string_view::npos) return 0;
    AccessPermission(perms);
    return 1;
  }
  print("Access rejected (%s).\r\n", address);
  return 0;
}

// Only "*" lines are user lines. The name is compared without case, the password exactly, and "*"
// in either field accepts anything.
int AccessCheckUser(const char* user, const char* password) {
  print("CheckUser(%s , xxx )\r\n", user);
  if (ReadAccessFile() != 0) return 0;
  const std::string luser = plat::AsciiLower(user);
  for (const std::string& line : access_lines) {
    if (line.size() < 2 || line[0] != '*') continue;
    auto f = Fields(line);
    if (f.size() < 4) continue;
    if (aDsp) print("UpCmp(%s - xxx)[%s]\r\n", user, MaskUserLine(line).c_str());
    const bool any_user = f[1] == "*";
    if (!any_user && plat::AsciiLower(f[1]) != luser) continue;
    if (f[2] == "*" || f[2] == password) {
      // Everything after the third comma is the permission string.
      AccessPermission(std::string_view(line).substr(f[0].size() + f[1].size() + f[2].size() + 3));
      print("Authentication accepted.\r\n");
      return 1;
    }
    // A named user with the wrong password stops the search at once; a "*" user line that fails
    // lets later lines be tried.
    if (!any_user) {
      eprint("User (%s): Password (xxx) does not match access-list (%s)\r\n", user, AccessPath().c_str());
      return 0;
    }
  }
  eprint("Authentication failed (%s , xxx)\r\n", user);
  return 0;
}

int AccessCheckOrvalt(const char* server) {
  print("CheckOrvalt(%s)\r\n", server);
  if (ReadAccessFile() != 0) return 0;
  for (const std::string& line : access_lines) {
    if (line.size() < 2 || !IsPeerLine(line)) continue;
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // The first character is the marker and is skipped: "!hub,ri" names "hub", compared with case.
    if (std::string_view(line).substr(1, comma - 1) != server) continue;
    AccessPermission(std::string_view(line).substr(comma + 1));
    print("Authentication accepted (%s).\r\n", server);
    return 1;
  }
  if (iDsp) print("Unknown Orvalt (%s)\r\n", server);
  return 0;
}

void AccessPermission(std::string_view s) {
  // Text after ";" is ignored, and letters without a case below are ignored too.
  s = s.substr(0, s.find(';'));
  if (aDsp) print("AccessPermission: (%s)\r\n", std::string(s).c_str());
  // kPermApplied is always set, so even an empty string gives a nonzero result.
  uint32_t p = kPermApplied;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '*':
        p |= kPermRead | kPermPost | kPermIhave | kPermXover | kPermGroupList | kPermWww;
        break;
      case 'r':
        p |= kPermRead;
        break;
      case 'p':
        p |= kPermPost;
        break;
      case 'i':
        p |= kPermIhave;
        break;
      case 'x':
        p |= kPermXover;
        break;
      case 'g':
        p |= kPermGroupList;
        break;
      case 'w':
        p |= kPermWww;
        break;
      case 'L':
        p |= kPermNoLog;
        acc_nolog = 1;
        break;
      case 'N':
        p |= kPermNoPost;
        break;
      case 'h':
        p |= kPermAllHead;
        break;
      case 'o':
        p |= kPermOrder;
        break;
      case 'y':
        p |= kPermProxy;
        break;
      case 'm':
        p |= kPermModerate;
        break;
      // "S" replaces any earlier group number and keeps the flags; "rS12" gives kPermApplied,
      // kPermRead, kPermRestricted and 12 in the upper 16 bits. "S" without digits gives group 0.
      case 'S': {
        uint32_t n = 0;
        while (i + 1 < s.size() && std::isdigit((unsigned char)s[i + 1]))
          n = (n * 10 + uint32_t(s[++i] - '0')) & 0xFFFF;
        p = (p & 0xFFFF) | kPermRestricted | (n << 16);
        break;
      }
      default:
        break;
    }
  }
  acc_permission = p;
}

int Access(int slot, uint32_t needed) {
  if (slot == 0) {
    eprint("Access called with socket==0 !\r\n");
    return 0;
  }
  // These two bits ask whether a restriction applies rather than grant a right.
  const bool question = needed == kPermNoPost || needed == kPermRestricted;
  // The group number in the upper 16 bits is dropped; only flags are tested.
  const uint32_t have = cs[slot].sPermission & 0xFFFF;
  // Without selective access a caller with no flags may do everything, and both restrictions are
  // answered 0.
  if (!access_selective && have == 0) return question ? 0 : 1;
  // Any single bit of `needed` that the caller holds is enough.
  if (have == 0 || (have & needed) != 0) return 1;
  if (!question) {
    static const struct {
      uint32_t bit;
      const char* name;
    } kNames[] = {{kPermModerate, "Moderate"}, {kPermAllHead, "AllHead"},     {kPermNoPost, "Nopost"},
                  {kPermWww, "WWW"},           {kPermGroupList, "Grouplist"}, {kPermXover, "Xover"},
                  {kPermIhave, "Ihave"},       {kPermPost, "Post"},           {kPermRead, "Read"}};
    // The name logged is the first table entry whose bit is in `needed`, in table order.
    const char* name = "???";
    for (const auto& n : kNames)
      if (needed & n.bit) {
        name = n.name;
        break;
      }
    eprint("(%d) Access(%s) rejected for (%s) [%s]\r\n", slot, name,
           cs[slot].asHostName.empty() ? "???" : cs[slot].asHostName.c_str(), IpToIps(cs[slot].sIP));
  }
  return 0;
}

int AccessGroupForbidden(int slot, const char* group) {
  // The group list file is picked by the number from the "S" of the permission string.
  const std::string path = HostFilePath(long(cs[slot].sPermission >> 16), "gtx");
  if (aDsp) print("(%d) AccessGroup(%s) in [%s]\r\n", slot, group, path.c_str());
  std::string text;
  if (!plat::ReadFile(path, text)) {
    eprint("(%d) AccessGroup(%s) - Grouplist [%s] not found\r\n", slot, group, path.c_str());
    // A missing list forbids every group.
    return 1;
  }
  for (std::string& l : plat::SplitLines(text)) {
    // Lines are cut to 1999 characters before the exact comparison.
    if (l.size() > 1999) l.resize(1999);
    if (l == group) return 0;
  }
  return 1;
}

int CheckFriends(int slot, const char* server, int quiet) {
  bool found = false;
  if (ListHas("acc_good.txt", server, found)) {
    if (aDsp) print("(%d) CheckFriends(%s) acepted: Server is a friend.\r\n", slot, server);
    return 1;
  }
  // `quiet` suppresses only the denial messages, not the result.
  if (quiet) return 0;
  if (!found)
    eprint("(%d) CheckFriends(%s) denied: Access good file not found (%s)\r\n", slot, server,
           plat::PathIn(plat::Dir::Data, "acc_good.txt").c_str());
  else if (aDsp)
    print("(%d) CheckFriends(%s) denied: Server not in my access good file.\r\n", slot, server);
  return 0;
}

int CheckTrolls(int slot, const char* server, int quiet) {
  bool found = false;
  if (ListHas("acc_kill.txt", server, found)) {
    // 1 means the server is listed as a troll; a missing kill file gives 0.
    print("(%d) CheckTrolls(%s) success: Server is a troll.\r\n", slot, server);
    return 1;
  }
  if (quiet) return 0;
  if (!found)
    eprint("(%d) CheckTrolls(%s) denied: Access kill file not found (%s)\r\n", slot, server,
           plat::PathIn(plat::Dir::Data, "acc_kill.txt").c_str());
  else if (aDsp)
    print("(%d) CheckTrolls(%s) denied: Server not in my access kill file.\r\n", slot, server);
  return 0;
}

int CheckAccess(int slot, const char* server) {
  bool found = false;
  // Friends-only takes precedence: the kill file is not read then.
  if (access_onlyfriends) {
    if (ListHas("acc_good.txt", server, found)) {
      if (iDsp) conprint("(%d) CheckAccess(%s) acepted: Server is a friend.\r\n", slot, server);
      return 1;
    }
    if (!found)
      eprint("(%d) CheckAccess(%s) denied: Access good file not found (%s)\r\n", slot, server,
             plat::PathIn(plat::Dir::Data, "acc_good.txt").c_str());
    else
      print("(%d) CheckAccess(%s) denied: Server not in my access good file.\r\n", slot, server);
    return 0;
  }
  if (access_killfile) {
    int troll = ListHas("acc_kill.txt", server, found);
    if (!found) {
      eprint("(%d) CheckAccess(%s) denied: Access killfile not found (%s)\r\n", slot, server,
             plat::PathIn(plat::Dir::Data, "acc_kill.txt").c_str());
      // A missing kill file refuses every server, unlike CheckTrolls.
      return 0;
    }
    if (troll) {
      print("(%d) CheckAccess(%s) denied: Server is killed.\r\n", slot, server);
      return 0;
    }
    if (iDsp) print("(%d) CheckAccess(%s) accepted.\r\n", slot, server);
  }
  // With neither list in force every server is accepted.
  return 1;
}

int CheckLockedOut(const char* address, std::string& mask) {
  std::string text;
  // Without NoAccess.txt no address is locked out.
  if (!plat::ReadFile(plat::PathIn(plat::Dir::Data, "NoAccess.txt"), text)) return 0;
  std::string_view addr(address);
  for (std::string& l : plat::SplitLines(text)) {
    if (l.size() > 249) l.resize(249);
    if (l.size() < 2 || IsComment(l)) continue;
    size_t star = l.find('*');
    bool hit = star == std::string::npos ? addr == l : addr.substr(0, star) == std::string_view(l).substr(0, star);
    if (hit) {
      mask = l;
      return 1;
    }
  }
  return 0;
}
