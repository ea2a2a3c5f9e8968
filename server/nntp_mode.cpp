// MODE (newsreaders and peers of the own kind) and the peer's SHARING request.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "server/access.h"
#include "server/nntp.h"
#include "server/nntp_internal.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/traffic.h"

namespace {

// The same 480 text as in nntp_commands.cpp, kept file-local.
const char* const kAuthRequired = "480 User and password still required, authinfo command\r\n";
// NntpSharing later sets `available` to 2 outright, which drops this bit.
constexpr int kSharesBack = 16;  // bit 4 of `available`

// Rights a peer may act on the host table with: granted by address or user,
// or a peer line (which marks it a friend), or a listed friend.
bool Trusted(int slot) { return (cs[slot].sPermission & kPermGranted) || cs[slot].sFriend; }

// Any other state, such as a closing one, gets no reply from here.
void ReplyByState(int slot) {
  if (cs[slot].sMode == kSlotReady)
    NntpReply(slot, "200 OK\r\n");
  else if (cs[slot].sMode == kSlotAuth)
    NntpReply(slot, kAuthRequired);
}

void RefusePeer(int slot, const char* reply) {
  NntpReply(slot, reply);
  // kSlotClosingPeer makes NntpRead answer any further input with 502.
  CloseAfter(slot, kSlotClosingPeer, 5);
}

void SetHostTimer(AHOST2& h, long seconds) {
  if (h.timer == 0 && seconds != 0) ++host_timers_running;
  if (h.timer != 0 && seconds == 0) --host_timers_running;
  h.timer = seconds;
}

void ReaderMode(int slot, const NntpLine& l) {
  // Local callers and callers already holding kPermGranted skip every rule and get the reply for
  // their current state.
  if (!IsLocalIp(slot) && !(cs[slot].sPermission & kPermGranted)) {
    if (access_reader) {
      AccessPermission(access_readerstring);
      cs[slot].sPermission = acc_permission;
      SetMode(slot, kSlotReady, nullptr);
    } else if (flag_orvalt_only && !access_selective) {
      eprint("Connection rejected: (%s)(%s)\r\n", std::string(l.cmd).c_str(), IpToIps(cs[slot].sIP));
      RefusePeer(slot, "502 Just Orvalt-Servers allowed here.\r\n");
      return;
    } else if (!flag_orvalt_only && access_onlyfriends && !access_selective) {
      RefusePeer(slot, "502 Sorry. No access for you.\r\n");
      return;
    } else if (flag_orvalt_only || access_onlyfriends || access_selective) {
      SetMode(slot, kSlotAuth, nullptr);
      NntpReply(slot, kAuthRequired);
      return;
    }
  }
  ReplyByState(slot);
}

// A peer's greeting: the hosts at the caller's address.
void UpdateHostsAtAddress(int slot, const std::string& name, int port, bool sharing, const std::string& ips) {
  int found = 0;
  // The loop ends at the first matching host that is not a Usenet host; a Usenet host at the
  // address becomes a peer and the search goes on, so several may change and found can stay 0.
  for (int n = 1; n <= MAXHOST && !found; ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree || h.mode == kHostRoot || h.ips != ips) continue;
    // A stored port of 0 matches any port.
    if (h.port != 0 && h.port != port) continue;
    h.name = name;
    if (!h.ini) h.port = port;
    conprint("(%d) Orvalt-Connect (%s)[%s]\r\n", slot, name.c_str(), ips.c_str());
    if (sharing) h.available |= kSharesBack;
    if (h.volin + h.volout == 0) VolumeReadHost(n);
    // Other hosts of the same name that are not from the settings file and are peer, reader or
    // watch hosts are set idle with their timer stopped, but only for a trusted caller.
    if (Trusted(slot))
      for (int m = 1; m <= MAXHOST; ++m) {
        AHOST2& o = host[m];
        if (m == n || o.ini || o.name != name) continue;
        if (o.mode != kHostPeer && o.mode != kHostReader && o.mode != kHostWatch) continue;
        o.mode = kHostIdle;
        SetHostTimer(o, 0);
        print("Old Orvalt-Host with this name set to IDLE (%d)(%s)\r\n", m, name.c_str());
      }
    if (h.mode == kHostUsenet || h.mode == kHostUsenetNA)
      h.mode = kHostPeer;
    else
      found = n;
  }
  if (!found) {
    print("(%d) Mode-Command: Known client - do nothing (%s)[mode:%d]!\r\n", slot, name.c_str(), cs[slot].sMode);
    return;
  }
  AHOST2& h = host[found];
  switch (h.mode) {
    case kHostReader:
      if (aDsp) print("(%d) Mode Orvalt (%s) from a new reader socket.\r\n", slot, name.c_str());
      h.comment = "Orvalt-GetBack";
      h.groups = "<incoming contact>";
      h.mode = kHostPeer;
      // The timer is zeroed first so the following SetHostTimer counts a fresh start;
      // suck_back_timer is used as given, while the other suck timers below are multiplied by 60.
      SetHostTimer(h, 0);
      if (suck_back_timer) {
        SetHostTimer(h, suck_back_timer);
      } else if (vfyTimer9) {
        h.mode = kHostWatch;
        SetHostTimer(h, vfyTimer9);
      }
      break;
    case kHostPeer:
      // A running timer is left alone; without a get-again timer the host is watched with
      // vfyTimer2, again only if no timer runs.
      if (suck_again_timer && h.timer == 0) {
        h.comment = "Orvalt-GetAgain";
        SetHostTimer(h, suck_again_timer * 60);
      } else if (suck_again_timer == 0 && vfyTimer2) {
        h.mode = kHostWatch;
        if (h.timer == 0) SetHostTimer(h, vfyTimer2);
      }
      break;
    case kHostWatch:
      if (suck_watch_timer) {
        h.comment = "Orvalt-GetWatch";
        h.mode = kHostPeer;
        SetHostTimer(h, suck_watch_timer * 60);
      }
      break;
    default:
      h.mode = kHostPeer;
  }
}

void PeerMode(int slot, const NntpLine& l) {
  // "mode orvalt name[:port][ words]"
  std::string_view rest = l.cmd.substr(l.cmd.find("orvalt ") + 7);
  size_t blank = rest.find(' ');
  const bool sharing = blank != std::string_view::npos && rest.substr(blank).find("/sharing") != std::string_view::npos;
  std::string name(rest.substr(0, blank));
  int port = int(portNntp);
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    port = std::atoi(name.c_str() + colon + 1);
    name.resize(colon);
  }
  if (name.empty()) {
    NntpReply(slot, "501 Syntax error in MODE command\r\n");
    return;
  }
  if (sharing) conprint("(%d) Host [%s] is backsharing.\r\n", slot, name.c_str());

  // Rights gained here: only a peer line or the configured peer string may
  // take a caller out of the authentication state.
  bool peer_rights = false;
  if (!(cs[slot].sPermission & kPermGranted) && access_orvalt) {
    AccessPermission(access_orvaltstring);
    cs[slot].sPermission = acc_permission;
    peer_rights = true;
  }
  if (strcasecmp(name.c_str(), MyName) == 0) {
    // The connection stays open after this reply.
    NntpReply(slot, "400 Dont download from myself!\r\n");
    eprint("Attempt to download from myself: Rejected!\r\n");
    return;
  }
  if (!(cs[slot].sPermission & kPermGranted)) {
    if (access_selective && AccessCheckOrvalt(name.c_str())) {
      cs[slot].sPermission = acc_permission;
      if (aDsp) print("Orvalt-Permissions: $%04lx \r\n", (unsigned long)cs[slot].sPermission);
      cs[slot].sFriend = 1;
      peer_rights = true;
    } else {
      if (!CheckAccess(slot, name.c_str())) {
        RefusePeer(slot, "502 Sorry. No access for you.\r\n");
        return;
      }
      if (CheckFriends(slot, name.c_str(), 1)) {
        cs[slot].sFriend = 1;
        if (access_friends) {
          AccessPermission(access_friendstring);
          cs[slot].sPermission = acc_permission;
        }
      }
    }
  }
  // kSlotAuth is left only when rights were gained here or the caller is granted; in any other
  // state the slot is set ready.
  if (cs[slot].sMode != kSlotAuth || peer_rights || (cs[slot].sPermission & kPermGranted)) SetMode(slot, kSlotReady, nullptr);
  if (cs[slot].sMode == kSlotAuth) {
    ReplyByState(slot);  // still must log in: the host table stays as it is
    return;
  }
  cs[slot].asHostName = name;
  cs[slot].asHostPort = port;
  const std::string ips = IpToIps(cs[slot].sIP);
  // Calls from this machine or its configured address change no host.
  if (IsThisMachine(cs[slot].sIP) || ips == local_ips) {
    ReplyByState(slot);
    return;
  }

  const bool trusted = Trusted(slot);
  int predefined = 0;
  // Every host of this name is visited. One non-sharing host under access_onlyshare refuses the
  // whole call, even after earlier hosts were changed.
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree || h.name != name) continue;
    if (sharing) {
      h.available |= kSharesBack;
    } else if (access_onlyshare && h.noshare == 1 && h.available == 0) {
      wprint("(%d) Host [%s] at [%s] rejected (mode) - not sharing\r\n", slot, name.c_str(), ips.c_str());
      RefusePeer(slot, "502 Sorry. You are not sharing. No access for you.\r\n");
      return;
    }
    if (h.ips == ips) continue;
    print("Orvalt-Server [%d](%s:%d) changed IP [%s]->[%s]\r\n", n, name.c_str(), port, h.ips.c_str(), ips.c_str());
    // An untrusted caller only gets the IP change logged. A trusted one moves hosts from the
    // settings file to the new address and marks others gone; the last same-port host without
    // fixip becomes the predefined one.
    if (!trusted) continue;  // an unproven name moves no host
    if (h.port == port) {
      predefined = n;
      if (aDsp) print("predefined host coming in\r\n");
      if (h.fixip) {
        print("Local Orvalt contact - dont change IP (%s)\r\n", h.ips.c_str());
        predefined = 0;
        continue;
      }
    }
    if (h.ini) {
      h.ips = ips;
      if (aDsp) print("Updating IP of secondary predefined host\r\n");
    } else {
      h.mode = kHostGone;
    }
  }
  int own = cs[slot].as_servernumber;
  // A reader host created for this caller is dropped in favour of the predefined host, the
  // active-host count is lowered with it, and the slot takes the predefined number.
  if (predefined && own >= 1 && own <= MAXHOST && host[own].mode == kHostReader) {
    if (aDsp) print("Remove the additional reader - host (%d) for predefined host # %d\r\n", own, predefined);
    cs[slot].as_servernumber = 0;
    HostOff(own);
    --acthost_anz;
    cs[slot].as_servernumber = predefined;
  }
  UpdateHostsAtAddress(slot, name, port, sharing, ips);
  ReplyByState(slot);
}

}  // namespace

void NntpMode(int slot, const NntpLine& l) {
  // MODE has max_args -1, so this handler does its own syntax checks.
  if (l.args.empty()) {
    NntpReply(slot, "501 Syntax error in MODE command\r\n");
    return;
  }
  // MODE READER of a newsreader, or a peer's "mode orvalt name[:port][ words]".
  std::string_view arg = l.cmd.substr(l.cmd.size() - l.args.size());
  while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
  // Trailing blanks are trimmed first, so "MODE READER  " matches, while "MODE ORVALT " becomes
  // "orvalt" and gets 501.
  if (arg.starts_with("orvalt "))
    PeerMode(slot, l);
  else if (arg == "reader")
    ReaderMode(slot, l);
  else
    NntpReply(slot, "501 Syntax error in MODE command\r\n");
}

void NntpSharing(int slot, const NntpLine&) {
  // The name PeerMode stored; a caller that sent no peer MODE line has whatever the slot held.
  const std::string& name = cs[slot].asHostName;
  if (!Trusted(slot)) {
    NntpReply(slot, "400 sharing not wanted.\r\n");
    return;
  }
  // The hosts are marked as sharing before the policy checks, so a declined offer still changes
  // them.
  for (int n = 1; n <= MAXHOST; ++n)
    if (host[n].mode != kHostFree && host[n].name == name) {
      host[n].available = 2;
      host[n].noshare = 0;
    }
  if ((contact_onlyfriends && !CheckFriends(slot, name.c_str(), 1)) ||
      (contact_notrolls && CheckTrolls(slot, name.c_str(), 1)) || suck_back_sharing == 0 || stop_sucking) {
    NntpReply(slot, "400 sharing not wanted.\r\n");
    return;
  }
  // Taking the connection over as an upstream session belongs to the
  // upstream engine; until it can, the offer is declined.
  eprint("Sharing socket cannot be switched to use it back (code:%d)\r\n", -1);
  NntpReply(slot, "400 sharing not wanted.\r\n");
}
