// Traffic accounting: the bytes of every connection per second, three rolling
// histories (seconds, hour, day), per-host seconds rings and the per-host
// totals that survive a restart ("volume.dat", "Vol-%s.ini").
#pragma once
#include <string>

constexpr int kTrafEntries = 300;  // ring positions 1..300

// One position of the three rings: the bytes of a second (seconds ring), of
// an hour-ring bucket and of a day-ring bucket, each bucket with its count of
// seconds and the time stamp of its end.
struct TrafficEntry {
  long traf_sumin = 0, traf_sumout = 0;
  long traf_hrin = 0, traf_hrout = 0, traf_hrn = 0, traf_hrt = 0;
  long traf_dayin = 0, traf_dayout = 0, traf_dayn = 0, traf_dayt = 0;
};
extern TrafficEntry traf[kTrafEntries + 1];
extern int traf_ctr, traf_htr, traf_htc, traf_dtr, traf_dtc;
extern long traf_htn, traf_dtn;
extern long traf_htime, traf_daytime;
extern int traf_changed;

// Empty rings, bucket counts 1, the bucket lengths.
void CreateTrafficPens();
// The one-second step, called by the tick.
void TrafficSecond();
// The totals of the configured hosts at start-up; -1 when there is no file.
int VolumeRead();
// Every used host's totals; -1 when a file cannot be written.
int VolumeSave();
// The totals of a host that is not configured (peers, readers).
int VolumeReadHost(int n);
int VolumeSaveHost(int n);
// The file name piece that stands for a host name in "Vol-%s.ini".
std::string VolumeFileName(const std::string& name);
// Bytes received and sent by a host in the last `seconds` seconds (up to 300).
void HostRate(int n, int seconds, long& in, long& out);
void TotalRate(int seconds, long& in, long& out);
// The user's resets: host n's totals (n above 0), or every counter of every
// host (n 0). 0 done, 1 no such host, 2 the totals could not be written.
int TrafficReset(int n);
