// The one-second tick: the automatic cycle, the overview analyses, host
// timers, the inactivity and pacing countdowns of every connection slot, the
// scheduler, the default feed and the download queue.
#include "app/tick.h"

#include "app/lifecycle.h"
#include "conn/slot_timers.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "services/services.h"
#include "upstream/headers/analysis.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/traffic.h"

namespace {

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
  SlotTimersSecond();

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
