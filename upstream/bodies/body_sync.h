// The body pass of a synchronous request connection: the orders of a job
// file fetched and stored one after the other over that one connection.
#pragma once

class SyncReader;
// Modes whose bodies the pass fetches itself: 3 from the host's job file,
// 6 the same after the overview pass, 8 from "GetFile.txt".
bool BodyPassMode(int mode);
// Fetches and stores the orders of the mode's job file over the pass's
// connection, then rewrites the file without what was stored. 0 done (or
// stopped by a limit), 3 stopped by the user, else a failure.
int BodySyncPass(int slot, int mode, SyncReader& in);
