// The one-second tick: the automatic cycle, the overview analyses, host
// timers, the inactivity and pacing countdowns of every connection slot, the
// scheduler, the default feed and the download queue.
#include "app/tick.h"

#include "app/lifecycle.h"
#include "conn/output.h"
#include "conn/slots.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "server/deliver.h"
#include "server/post.h"
#include "services/services.h"
#include "upstream/analysis.h"
#include "upstream/hosts.h"
#include "upstream/session.h"
#include "upstream/traffic.h"

namespace {

// ---- slot timers ----

void CloseInactive(int s) {
  if (cs[s].sMode == kSlotUpstream) {
    AsTimeout(s);
    return;
  }
  if (aDsp) print("Inactivity on socket(%d) [Mode: %d]--> Close socket\r\n", cs[s].sId, cs[s].sMode);
  if (cs[s].sMode == kSlotPosting && cs[s].sFile) {
    eprint("(%d) [#%d] Timeout! Closing the active PostFile (%s)!\r\n", s, cs[s].sId, cs[s].sBuffer.c_str());
    PostingAbort(s);
    cs[s].sMode = kSlotReady;
    cs[s].sTimer = 0;
    PostCounter(-1);
  } else if (cs[s].sMode == kSlotMail3) {
    eprint("(%d) [#%d] Timeout! Closing the active Mail-PostFile !\r\n", s, cs[s].sId);
    PostingAbort(s);
    cs[s].sMode = kSlotMail2;
    cs[s].sTimer = 0;
  } else if (cs[s].sMode == kSlotSendPaced || cs[s].sMode == kSlotSendBlocked) {
    eprint("(%d) [#%d] Timeout - Closing the active article sending !\r\n", s, cs[s].sId);
    if (cs[s].sFile) {
      cclose(cs[s].sFile);
      cs[s].sFile = nullptr;
      --open_files;
    }
    cs[s].sBuffer.clear();
  }
  RemoveHostReader(s);
  if (plat::CloseSocket(cs[s].sId) != 0) eprint("(%d) [#%d] WinSock-Error in closesocket: %d!\r\n", s, cs[s].sId, errno);
  Status(s, "Inactivity: ", "Socked closed.");
  int sock = cs[s].sId;
  cs[s].sId = -1;
  FreeSocket(s);
  if (sDsp) print("(%d) [#%d] Client Socket closed.\r\n", s, sock);
}

void ClosingTimeout(int s) {
  if (sDsp) print("Quit-Timeout: Closing Socket (%d)(%d)\r\n", s, cs[s].sId);
  RemoveHostReader(s);
  plat::SetLingerZero(cs[s].sId);
  if (aDsp) print("Shutdown connection...");
  if (int e = plat::Shutdown(cs[s].sId, true); e != 0)
    eprint("Error in shutdown socket # %d - %d: (code:%d)\r\n", s, cs[s].sId, e);
  else if (aDsp)
    print("done\r\n");
  if (plat::CloseSocket(cs[s].sId) != 0) eprint("! WinSock-Error in closesocket: %d (code:%d)!\r\n", cs[s].sId, errno);
  Status(s, "Quit-Timeout:", "Socked closed normally.");
  int sock = cs[s].sId;
  cs[s].sId = -1;
  FreeSocket(s);
  if (sDsp) print("Client Socket (%d)(%ld) closed.\r\n", s, long(sock));
}

void PacingTimeout(int s) {
  switch (cs[s].sMode) {
    case kSlotSendPaced:
      if (tDsp) {
        print("<s%d:%ld-b>", s, cs[s].sLength);
        print("\r\n----> Timer for SendingSocket (%d) timed out.\r\n", s);
      }
      Status(s, "Send Article:", (std::to_string(cs[s].sLength) + " bytes").c_str());
      ServerPacedWrite(s);
      break;
    case kSlotXover:
      ServerPacedWrite(s);
      break;
    case kSlotPosting:
      if (tDsp) print("\r\n----> Timer for ReceivingSocket (%d) timed out.\r\n", s);
      cs[s].sFlag = 0;
      ServerPacedRead(s);
      break;
    case kSlotClosing:
    case kSlotClosingPeer:
      ClosingTimeout(s);
      break;
    case kSlotWaitOrder:
      ServerOrderWaitTimeout(s);
      break;
    case kSlotReady:
      break;  // the ordered article came before the wait ran out
    default:
      eprint("!Illegal (unknown) mode of timer(%d): %d!\r\n", s, cs[s].sMode);
  }
}

// Every slot 1..100: upstream sessions can sit above sMax.
void SlotTimers() {
  dl_active = 0;
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (cs[s].sUse < 1) continue;
    if (cs[s].sDownload) {
      ++dl_active;
      cs[s].sDownload = 0;
    }
    if (cs[s].sTimerAct != 0) {
      --cs[s].sTimerAct;
      if (tDsp) print("<a%d:%d>", s, cs[s].sTimerAct);
      if (cs[s].sTimerAct <= 0) {
        cs[s].sTimerAct = 0;
        CloseInactive(s);
        continue;
      }
    }
    if (cs[s].sMode == kSlotSendBlocked || cs[s].sTimer == 0) continue;
    --cs[s].sTimer;
    if (cs[s].sTimer > 0) {
      if (tDsp) print("<s%d:%lds>", s, long(cs[s].sTimer));
      continue;
    }
    cs[s].sTimer = 0;
    PacingTimeout(s);
  }
}

// Host timers; returns true when the tick must end (one start per tick).
bool HostTimers() {
  if (disable_auto) return false;
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree || h.timer == 0) continue;
    if (h.mode == kHostWatch && verify_running) continue;
    --h.timer;
    if (h.timer > 0) {
      if (tDsp) print("<h%d:%ld-s>", n, h.timer);
      continue;
    }
    if (tDsp) print("----> Timer for Host (%d) timed out.\r\n", n);
    --host_timers_running;
    if (h.mode == kHostWatch) {
      if (verify_running) {
        h.timer = n;
        ++host_timers_running;
      } else if (!h.disable) {
        VerifyHostAsync(n);
        h.timer = vfyTimer2;
        ++host_timers_running;
        return true;
      }
      continue;
    }
    if (stop_sucking) {
      if (tDsp) print("Timer: Download stopped or scheduler off ... suspended to %d seconds\r\n", n);
      h.timer = n;
      ++host_timers_running;
    } else if (flag_suck_active > 0 || flag_xover_active || xover_analysis_running || xov_refresh > 0) {
      if (tDsp) print("Timer: Other job active... suspended to %d seconds\r\n", n);
      h.timer = n;
      ++host_timers_running;
    } else {
      DownloadFromHost(n);
      return true;
    }
  }
  return false;
}

}  // namespace

void Tick() {
  ++tick_count;
  if (online_detect) GetHostID(true);
  TrafficSecond();

  if (!disable_auto && !no_auto && fa_mode && fa_active) {
    --fa_timer;
    ++fa_timeout;
    if (tDsp) print("(a:%ld)", fa_timer);
    if (fa_timer <= 0) AutoStart();
  }

  if (!xhdr_analysis_running && !xover_analysis_running) {
    if (timer_xhdr > 0 && !server_busy) {
      if (tDsp) print("Starting XHDR analysis...\r\n");
      xhdr_analysis_running = 1;
      XhdrAnalysis();
      xhdr_analysis_running = 0;
    }
    if (!server_busy && timer_xover >= 1 && !xover_analysis_running && flag_xover_active == 0) {
      if (tDsp) print("Starting XOVER analysis...\r\n");
      // The running mark keeps header runs from starting; flag_xover_active
      // holds only the host whose header run is being started.
      xover_analysis_running = 1;
      XoverAnalysis();
      xover_analysis_running = 0;
    }
  }

  if (HostTimers()) return;
  SlotTimers();

  if (schedule_anz > 0 && xov_refresh == 0) SchedulerCall();

  if (feed_default >= 1 && feed_defanz >= 1 && feed_automatic >= 1) {
    if (!feed_running) {
      FeedDefaultStart();
    } else {
      if (iDsp) print("AutoFeed: Default Feed already active.\r\n");
      feed_defanz = 0;
    }
  }
  QueueTimer();
}
