// Run-state variables and the tick thread.
#include "core/runstate.h"

#include <chrono>
#include <thread>

#include "core/log.h"

const char* const kVersion = "0.1";

int window_exitflag = 0;
int stop_sucking = 0;
int boot_active = 1;
bool first_start = false;
std::atomic<int> thread_counter{0};
int database_corrupt = 0;
int sMax = 90;
int server_closed = 0;
int server_busy = 0;
int disable_auto = 0;
int gpflag = 0;
int dl_active = 0;
std::atomic<int> tick_gp{0}, tick_xhdr{0}, tick_xover_analysis{0};
int flag_suck_active = 0;
int suck_in_progress = 0;
int post_in_progress = 0;
int flag_xover_active = 0;
int xov_refresh = 0;
int timer_xhdr = 0, timer_xover = 0;
int xhdr_analysis_running = 0, xover_analysis_running = 0;
int verify_running = 0;
int host_timers_running = 0;
long fa_mode = 0, fa_active = 0, fa_timer = 0, fa_timeout = 0;
long feed_default = 0, feed_defanz = 0, feed_running = 0;
int schedule_anz = 0;
long tick_count = 0;
std::string local_ips = "127.0.0.1";
std::string local_ip_list;
int online_state = 0;
std::string download_status = "Download: inactive";

namespace {

std::atomic<bool> tick_stop{false};
std::thread tick_thread;

// Runs on its own thread and only increments the atomic counters, one round per 111 ms: tick_gp
// every 3rd round (about 333 ms), and tick_xhdr and tick_xover_analysis every 10th round (about
// 1.1 s). At the reset after round 1000 the 3-round rhythm slips once (999, then 3).
void TimerThread(long parameter) {
  print("TimerThread(%ld) started.....\r\n", parameter);
  int round = 0;
  while (!tick_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(111));
    ++round;
    if (round % 3 == 0) ++tick_gp;
    if (round % 10 == 0) {
      ++tick_xhdr;
      ++tick_xover_analysis;
    }
    if (round >= 1000) round = 0;
  }
}

}  // namespace

bool TickThreadStart() {
  tick_stop = false;
  try {
    // std::thread throws std::system_error when no thread can be created; the error is logged and
    // the caller gets false.
    tick_thread = std::thread(TimerThread, 123L);
  } catch (const std::system_error& e) {
    print("Could not create a thread for the timer (Reason:%d)\r\n", e.code().value());
    return false;
  }
  return true;
}

void TickThreadStop() {
  tick_stop = true;
  // The flag is checked once per round, so the join waits at most about one 111 ms sleep.
  if (tick_thread.joinable()) tick_thread.join();
}
