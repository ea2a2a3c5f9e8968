// Dispatch of a command line and the commands of the interpreter itself
// (AUTHINFO, IDLE, QUIT, GET, CAPABILITIES, HELP, DATE, ACCEPT).
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/deliver.h"
#include "server/listen.h"
#include "server/nntp.h"
#include "server/nntp_internal.h"
#include "server/post.h"
#include "upstream/sessions/hosts.h"

namespace {

// Sent by NntpCommand for any command outside the before-authentication group while the slot is
// still in kSlotAuth, so an unknown word there also gets this reply, never 500.
const char* const kAuthRequired = "480 User and password still required, authinfo command\r\n";

void Authinfo(int slot, const NntpLine& l) {
  std::string_view args = l.args;
  // AsciiLower keeps the length and args is a tail of the raw line, so the same tail of cmd is
  // args in lower case; for "AUTHINFO USER Bob", args "USER Bob" (8) gives "user bob" and the
  // stored name "bob". An empty args yields an empty view and ends in 501.
  auto lower_sub = l.cmd.substr(l.cmd.size() - args.size());
  // The size test needs at least one byte after "user ", so "authinfo user" alone falls through to
  // 501.
  if (lower_sub.starts_with("user ") && args.size() > 5) {
    cs[slot].sBuffer = std::string(lower_sub.substr(5));  // the user name is checked in lower case
    NntpReply(slot, "381 password required\r\n");
    SetMode(slot, kSlotAuth, nullptr);
    return;
  }
  if (lower_sub.starts_with("pass ") && args.size() > 5) {
    const std::string password(args.substr(5));  // exactly as typed
    const std::string user = cs[slot].sBuffer;
    // The stored name is used once: a second PASS needs a new USER first.
    cs[slot].sBuffer.clear();
    if (!user.empty() && AccessCheckUser(user.c_str(), password.c_str())) {
      // kPermGranted marks the caller as authenticated; Trusted in nntp_mode.cpp and ReaderMode
      // check this bit.
      acc_permission |= kPermGranted;
      cs[slot].sPermission = acc_permission;
      if (aDsp) print("(%d) User (%s) - Permissions: $%04lx\r\n", slot, user.c_str(), (unsigned long)cs[slot].sPermission);
      SetMode(slot, kSlotReady, nullptr);
      NntpReply(slot, "281 OK\r\n");
    } else if (access_selective) {
      NntpReply(slot, "502 authentication error\r\n");
    } else {
      SetMode(slot, kSlotReady, nullptr);
      NntpReply(slot, "281 OK\r\n");
    }
    return;
  }
  NntpReply(slot, "501 Syntax error in AUTHINFO command\r\n");
}

// IDLE gets no reply at all.
void Idle(int, const NntpLine&) {}

void Quit(int slot, const NntpLine&) {
  NntpReply(slot, "205 closing connection - goodbye !\r\n");
  conprint("(%d) Quit: (%s)[%s] ends session\r\n\r\n", slot, IpToIps(cs[slot].sIP), cs[slot].asHostName.c_str());
  // kSlotClosing makes NntpRead answer any further input with "400 Your connection is closed."
  // instead of executing it.
  CloseAfter(slot, kSlotClosing, 5);
}

// A web request on the NNTP port. The web pages answer it here once they
// exist; until then the connection closes.
void Get(int slot, const NntpLine& l) {
  // Only a request path starting with '/' counts as a web request; anything else gets the 500
  // reply.
  if (!l.args.starts_with("/")) {
    NntpUnknown(slot, l);
    return;
  }
  SetMode(slot, kSlotWebOnNntp, nullptr);
  CloseAfter(slot, kSlotClosing, 1);
}

void Help(int slot, const NntpLine&) {
  NntpReply(slot,
            "100 help text follows\r\n"
            "The implemented commands are:\r\n"
            "XOVER article survey\r\n"
            "GROUP selects a group\r\n"
            "LIST  lists all available newsgroups\r\n"
            "NEWGROUPS same as LIST\r\n"
            "ARTICLE sends an article\r\n"
            "HEAD sends an articles header\r\n"
            "BODY sends an articles body\r\n"
            "NEXT goes to next available article\r\n"
            "STAT selects an article and delivers info\r\n"
            "POST accepts a new article\r\n"
            "IHAVE accepts a new article\r\n"
            "MODE sets the clients mode\r\n"
            "DATE sends local date and time info\r\n"
            "---- more to follow later\r\n"
            ".\r\n");
}

// The server's time in the form newsreaders parse (UTC).
void Date(int slot, const NntpLine&) {
  // gmtime_r gives UTC, and the 14 digits are year, month, day, hour, minute and second with no
  // separators; tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char reply[64];
  std::snprintf(reply, sizeof reply, "111 %04d%02d%02d%02d%02d%02d\r\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  NntpReply(slot, reply);
}

void Capabilities(int slot, const NntpLine&) {
  // The head is fixed; each table entry that has a handler and a capability string adds its line
  // once, in table order. LIST's one line "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT" does not stop
  // "OVER" from being added, because only "\nOVER\r\n" as a whole line counts as present.
  std::string reply = "101 Capability list:\r\nVERSION 2\r\nIMPLEMENTATION Orvalt ver2016\r\nAUTHINFO USER\r\n";
  // Whole lines are compared: "OVER" is not "OVERVIEW.FMT".
  for (const NntpEntry& e : NntpTable())
    if (e.handler && !e.capability.empty() &&
        reply.find("\n" + std::string(e.capability) + "\r\n") == std::string::npos)
      reply.append(e.capability).append("\r\n");
  reply += ".\r\n";
  NntpReply(slot, reply);
}

// ACCEPT: moderation of a feed article; its own right, whatever else the
// caller may do.
void Accept(int slot, const NntpLine& l) {
  // This right is tested here and not through the table, whose ACCEPT entry asks for no right.
  if (!(cs[slot].sPermission & kPermModerate)) {
    NntpReply(slot, "502 You have no permission to accept.\r\n");
    return;
  }
  std::string arg(l.args);
  // 412 only when the argument holds no '<' (no message-id) and the slot's group text holds one;
  // every other case reaches the 503 reply.
  if (arg.find('<') == std::string::npos && cs[slot].sGroup.find('<') != std::string::npos) {
    NntpReply(slot, "412 no newsgroup selected\r\n");
    return;
  }
  // The look-up in the message-id or group index and the hand-over to the
  // feed plug in here with the article store and the posting intake.
  NntpNotYet(slot, l);
}

bool OnlyShareRefused(int slot, const NntpLine& l) {
  if (!access_onlyshare) return false;
  int n = cs[slot].as_servernumber;
  // A host number outside 1..MAXHOST, or a host that shares or is available, is never refused
  // here.
  if (n < 1 || n > MAXHOST || host[n].noshare != 1 || host[n].available != 0) return false;
  wprint("(%d) Host [%s] at [%s] rejected (access:%s) - not sharing\r\n", slot, host[n].name.c_str(),
         host[n].ips.c_str(), std::string(l.cmd).c_str());
  NntpReply(slot, "502 Sorry. You are not sharing. No access for you.\r\n");
  // kSlotClosingPeer makes NntpRead answer further input with 502.
  CloseAfter(slot, kSlotClosingPeer, 5);
  return true;
}

// Counts the starts of runs of non-blank bytes, blank meaning space or tab: "a  b\tc" gives 3, ""
// or "  " gives 0. NntpCommand compares the count with the entry's max_args.
size_t WordCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) ++n;
  return n;
}

bool DataLimitReached(int slot) {
  // A zero limit turns the check off and local addresses are exempt; with max_allowed_kb 500 the
  // reply comes once ssBytes reaches 512000.
  if (max_allowed_kb == 0 || IsLocalIp(slot) || cs[slot].ssBytes < max_allowed_kb * 1024) return false;
  char reply[120];
  std::snprintf(reply, sizeof reply, "481 maximum amount of data per user exceeded (%ld kB)\r\n", max_allowed_kb);
  NntpReply(slot, reply);
  eprint("User(%d) [%s] disconnected - Maximum amount reached.\r\n", slot, IpToIps(cs[slot].sIP));
  SoftClose(slot);
  return true;
}

}  // namespace

// The command table, in the order of the checks. Commands of article
// delivery and posting intake plug in by putting their handler in place of
// nullptr; the right and the data limit are checked here before the call.
const std::vector<NntpEntry>& NntpTable() {
  // Fields run word, in_auth, right, data_limit, max_args, handler, capability. The look-up stops
  // at the first equal word, and CAPABILITIES lists lines in this order. Built once on first use
  // and shared by every slot.
  static const std::vector<NntpEntry> table = {
      // served before authentication
      {"authinfo", true, 0, false, -1, Authinfo, ""},
      {"mode", true, 0, false, -1, NntpMode, ""},
      {"idle", true, 0, false, -1, Idle, ""},
      {"sharing", true, 0, false, -1, NntpSharing, ""},
      {"quit", true, 0, false, 0, Quit, ""},
      {"get", true, 0, false, -1, Get, ""},
      {"capabilities", true, 0, false, 1, Capabilities, ""},
      // article delivery
      {"listgroup", false, kPermGroupList, false, -1, NntpListgroup, ""},
      {"list", false, kPermGroupList, false, -1, NntpList, "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT"},
      {"newgroups", false, kPermGroupList, false, -1, NntpNewgroups, ""},
      {"group", false, 0, false, -1, NntpGroup, "READER"},
      {"xover", false, kPermXover, false, 1, NntpXover, ""},
      {"over", false, kPermXover, false, 1, NntpXover, "OVER"},
      {"article", false, kPermRead, true, 1, NntpArticle, ""},
      {"head", false, kPermRead, true, 1, NntpArticle, ""},
      {"body", false, kPermRead, true, 1, NntpArticle, ""},
      {"next", false, 0, false, 0, NntpNext, ""},
      {"last", false, 0, false, 0, NntpNext, ""},
      {"stat", false, 0, false, 1, NntpStat, ""},
      // posting intake
      {"post", false, 0, false, 0, NntpPost, "POST"},
      {"ihave", false, 0, false, -1, NntpIhave, "IHAVE"},
      // the interpreter's own
      {"help", false, 0, false, 0, Help, ""},
      {"date", false, 0, false, 0, Date, ""},
      {"accept", false, 0, false, -1, Accept, ""},
  };
  return table;
}

void NntpReply(int slot, std::string_view text) { cOut(slot, cs[slot].sId, text); }

std::string NntpEcho(std::string_view text) {
  // Cut first, then cleaned: bytes below 0x20 and 0x7f become '?', while bytes from 0x80 up are
  // kept.
  std::string out(text.substr(0, kNntpLineMax));
  for (char& c : out)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return out;
}

void NntpUnknown(int slot, const NntpLine& l) {
  std::string cmd = NntpEcho(l.cmd);
  print("500 Command not recognized (%s)\r\n", cmd.c_str());
  NntpReply(slot, "500 Command not recognized (" + cmd + ")\r\n");
}

void NntpNotYet(int slot, const NntpLine& l) {
  NntpReply(slot, "503 Command not available yet (" + NntpEcho(l.cmd) + ")\r\n");
}

void NntpCommand(int slot, std::string_view line) {
  // l.cmd and l.word view this local copy and l.raw and l.args view the caller's line, so an
  // NntpLine is valid only during this call.
  std::string cmd = plat::AsciiLower(line);
  NntpLine l;
  l.raw = line;
  l.cmd = cmd;
  size_t end = cmd.find_first_of(" \t");
  l.word = l.cmd.substr(0, end);
  if (end != std::string::npos) {
    // Args start after all the blanks following the word, taken from the raw line so case is kept;
    // with only trailing blanks args stays empty.
    size_t start = cmd.find_first_not_of(" \t", end);
    if (start != std::string::npos) l.args = line.substr(start);
  }

  // A refused caller gets no command executed; the check comes before the look-up.
  if (cs[slot].sRefuse) {
    NntpReply(slot, "400 Your connection is terminated now - bye bye.\r\n");
    SoftClose(slot);
    return;
  }
  // fsServ is -1 while the listener is open, so 0 here means it is shut.
  if (!fsServ || server_closed) {
    NntpReply(slot, "400 Server closed now - bye bye.\r\n");
    SoftClose(slot);
    return;
  }
  const NntpEntry* entry = nullptr;
  for (const NntpEntry& e : NntpTable())
    if (e.word == l.word) {
      entry = &e;
      break;
    }
  // The argument count is checked before authentication, so even AUTHINFO-free words like QUIT
  // with extra words get 501 in kSlotAuth. The reply uses the table's word in upper case, so no
  // caller text is echoed.
  if (entry && entry->max_args >= 0 && WordCount(l.args) > size_t(entry->max_args)) {
    // Nothing runs on a malformed line; the word comes from the table.
    std::string word(entry->word);
    for (char& c : word) c = char(std::toupper((unsigned char)c));
    NntpReply(slot, "501 Syntax error in " + word + " command\r\n");
    return;
  }
  if (entry && entry->in_auth) {
    entry->handler(slot, l);
    return;
  }
  if (cs[slot].sMode == kSlotAuth) {
    NntpReply(slot, kAuthRequired);
    return;
  }
  // Checked after authentication and before the look-up result, so a non-sharing host is closed
  // even for an unknown word.
  if (OnlyShareRefused(slot, l)) return;
  if (!entry) {
    NntpUnknown(slot, l);
    return;
  }
  if (entry->right && !Access(slot, entry->right)) {
    NntpReply(slot, "502 no permission for (" + NntpEcho(cmd) + ")\r\n");
    return;
  }
  // Only after the right check, so a caller without the right gets 502 and is not closed for its
  // volume.
  if (entry->data_limit && DataLimitReached(slot)) return;
  if (!entry->handler) {
    NntpNotYet(slot, l);
    return;
  }
  entry->handler(slot, l);
}
