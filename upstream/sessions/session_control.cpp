// The user's controls over upstream work: stopping downloads, the check
// before a new download starts, and closing one connection by hand.
#include <string>

#include "conn/output.h"
#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_internal.h"

void StopDownload() {
  if (!stop_sucking) stop_sucking = 2;
  flag_xover_active &= 256;  // an analysis that runs keeps its own mark
  for (int n = 1; n <= MAXHOST; ++n) {
    AHOST2& h = host[n];
    h.head = h.body = 0;
    if (h.mode == kHostPeer || h.mode == kHostWatch) h.timer = 0;
  }
}

namespace {

// Free space below the minimum: the measure in free_mb and total_mb.
bool Low(double& free_mb, double& total_mb) {
  return min_disk_free > 0 && plat::DiskSpaceMB(plat::DirPath(plat::Dir::Data), free_mb, total_mb) &&
         free_mb < double(min_disk_free);
}

}  // namespace

bool DiskSpaceLow() {
  double free_mb = 0, total_mb = 0;
  return Low(free_mb, total_mb);
}

bool RunStopsForDiskSpace() {
  double free_mb = 0, total_mb = 0;
  if (!Low(free_mb, total_mb)) return false;
  eprint("Download stopped. Diskspace low !  (%.1f MB of %.1f) Minimum: %d MB\r\n", free_mb, total_mb, int(min_disk_free));
  return true;
}

int SuckActive() {
  if (DiskSpaceLow()) {
    eprint("Cannot start download without DiskSpace !\r\n");
    return -3;
  }
  for (int s = 1; s <= kMaxSlots; ++s)
    if (AsSlotInUse(s) && cs[s].asMode == kAsSyncXover) {
      print("Start downloading \r\n Another download is still in progress.\r\n");
      return -1;
    }
  return 0;
}

int KillMySocket(int s) {
  if (s < 1 || s > kMaxSlots || cs[s].sUse < 1) {
    print("Illegal value for socket\r\n");
    return 1;
  }
  if (cs[s].sMode != kSlotUpstream) {
    KillSock(s);
    return 0;
  }
  eprint("Killing socket#%d [%d]\r\n", s, cs[s].sId);
  AsKill(s);
  return 0;
}
