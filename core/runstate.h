// Process-wide run state shared by start-up, the dispatcher and the Parts
// that start and stop long operations.
#pragma once
#include <atomic>
#include <string>

extern const char* const kVersion;

extern int window_exitflag;              // 0 running, 1 orderly exit, 2 quick exit
extern int stop_sucking;                 // non-zero: downloads stop at their next step
extern int boot_active;                  // 1 until the irregular-shutdown check is done
extern bool first_start;                 // no server name was stored yet
extern std::atomic<int> thread_counter;  // worker threads still running
extern int database_corrupt;             // bit 0: the database test was not run
extern int sMax;                         // slots the NNTP server may use

extern int server_closed;  // expiry or repair by the operator runs
extern int server_busy;
extern int disable_auto;  // suspends host timers and the automatic cycle
extern int gpflag;        // a long operation runs: 1 running, 3 an exit was asked meanwhile
extern int dl_active;     // slots that moved data during the last second

// Tick counters of the tick thread: non-zero means a progress update is due.
extern std::atomic<int> tick_gp, tick_xhdr, tick_xover_analysis;

extern int flag_suck_active;  // a download runs
extern int suck_in_progress;
extern int post_in_progress;  // a local client posts
extern int flag_xover_active;
extern int xov_refresh;  // the reader refreshes its list
extern int timer_xhdr, timer_xover;
extern int xhdr_analysis_running, xover_analysis_running;
extern int verify_running;
extern int host_timers_running;
extern long fa_mode, fa_active, fa_timer, fa_timeout;
extern long feed_default, feed_defanz, feed_running;
extern int schedule_anz;
extern long tick_count;  // one-second ticks handled since start

extern std::string local_ips;      // the local address as dotted text
extern std::string local_ip_list;  // every address of the host, comma-separated
extern int online_state;           // 1 when an internet address was seen
extern std::string download_status;

// Starts and stops the tick thread (its own stop flag: an exit request that
// is taken back leaves it running).
bool TickThreadStart();
void TickThreadStop();
