// Start-up, the single-instance lock, the irregular-shutdown check and the
// ordered shutdown of the process.
#pragma once

int WinMain(int argc, char** argv);
int WindowTest();
// 0 when an exit may proceed, 1 when the operator declined.
int RequestShutdown();
void LoggingRead();
void LoggingWrite();
// Determines the local address (quiet: no log lines, for the tick).
void GetHostID(bool quiet);

extern int history_rebuild_failed;  // no regular-shutdown mark after this
extern int irregular_check_done;    // the check ran (or the mark existed)
