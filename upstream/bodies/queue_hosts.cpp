// Which host works next: the per-host waiting jobs (header runs, body runs)
// served once a second, the download operation that queues work on every
// host, and the start of order runs.
#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/runstate.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "upstream/bodies/queue.h"
#include "upstream/sessions/session.h"
#include "upstream/sessions/session_internal.h"

namespace {

// Set by SetContactChecks; while either stays null, DownloadMulti applies no friend or troll
// filter even when the matching setting is on.
ContactCheck friend_check = nullptr, troll_check = nullptr;

// Every host loop that uses this reaches at most host 100, even when MAXHOST is larger.
int HostCount() { return std::min(MAXHOST, 100); }

// The download or order connection to host n (by number, or by name and
// port), 0 when none.
int ConnectionOf(int n) {
  const AHOST2& h = host[n];
  // Only upstream slots in use that run an order or download action are looked at. The first match
  // wins, by host number or by name with port 0 or the host's port, so with several such
  // connections only the lowest slot is returned.
  for (int s = 1; s <= kMaxSlots; ++s) {
    if (cs[s].sUse < 1 || cs[s].sMode != kSlotUpstream || (cs[s].sAction != kAsOrder && cs[s].sAction != kAsDownload)) continue;
    if (cs[s].as_servernumber == n) return s;
    if (cs[s].asHostName == h.name && (cs[s].asHostPort == 0 || cs[s].asHostPort == h.port)) return s;
  }
  return 0;
}

// The session modes that count as working. A mode not listed counts as idle for HostBusy, and in
// QueueNext it does not hold back a job.
bool Busy(int mode) {
  return mode == kAsClaimed || mode == kAsResolve || mode == kAsConnecting ||
         (mode >= kAsGreeting && mode <= kAsModeSent) || mode == kAsQuit || mode == kAsClose ||
         (mode >= kAsGroup && mode <= kAsData) || (mode >= kAsHdrData && mode <= kAsHdrRange) || mode == kAsSyncXover ||
         mode == kAsShare || mode == kAsVerifyDate;
}

// The same host match as in ConnectionOf: by number, or by name with the port unset (0) or equal
// to the host's.
bool OfHost(int s, int n) {
  const AHOST2& h = host[n];
  return cs[s].as_servernumber == n || (cs[s].asHostName == h.name && (cs[s].asHostPort == 0 || cs[s].asHostPort == h.port));
}

// Any non-zero downmode starts a download run carrying those job bits; zero starts an order run on
// the shared queue. Returns 1 when no request can be built for the host, else the result of
// AsStartRequest.
int Start(int n, int downmode) {
  AsRequest r;
  if (!AsHostRequest(n, &r)) {
    print("Skip Orvalt Host (%s). Not yet resolved.\r\n", host[n].name.c_str());
    return 1;
  }
  r.downmode = downmode;
  return AsStartRequest(r, downmode ? kAsDownload : kAsOrder);
}

}  // namespace

bool HostBusy(int n) {
  // Numbers out of range and free host entries are never busy; otherwise the first matching
  // connection in a Busy mode is enough.
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return false;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse >= 1 && cs[s].sMode == kSlotUpstream && (cs[s].sAction == kAsOrder || cs[s].sAction == kAsDownload) &&
        OfHost(s, n) && Busy(cs[s].asMode))
      return true;
  return false;
}

std::string DownloadActivity() {
  int working = 0, waiting = 0;
  // This counts over all MAXHOST entries, not just HostCount. A host counts as waiting when it is
  // not busy, not disabled and holds a queued head or body job. For example, one host fetching and
  // two with queued jobs give "1 hosts working, 2 waiting".
  for (int n = 1; n <= MAXHOST; ++n) {
    if (host[n].mode == kHostFree) continue;
    if (HostBusy(n))
      ++working;
    else if (!host[n].disable && (host[n].head || host[n].body))
      ++waiting;
  }
  if (!working && !waiting) return "Download: inactive";
  char b[160];
  std::snprintf(b, sizeof b, "Download: active (%d hosts working, %d waiting; %ld orders queued)", working, waiting,
                long(gsroot.size()));
  return b;
}

void SetContactChecks(ContactCheck friends, ContactCheck trolls) {
  friend_check = friends;
  troll_check = trolls;
}

int DownloadStart(int first, int single) {
  // A first host out of range falls back to host 1.
  if (first < 1 || first > HostCount()) first = 1;
  for (int i = 0; i < HostCount(); ++i) {
    // The hosts are tried in a circle from `first`: with 100 hosts and first 98 the order is 98,
    // 99, 100, 1, 2 and so on. With `single`, only `first` itself is tried.
    int n = (first - 1 + i) % HostCount() + 1;
    if (single && n != first) break;
    const AHOST2& h = host[n];
    if (h.mode == kHostFree || h.disable || h.nobody || h.hdonly) continue;
    if (h.mode != kHostUsenet && h.mode != kHostPeer && h.mode != kHostWatch) continue;
    // Never this server itself; a provider behind a local tunnel is used.
    if (strcasecmp(h.name.c_str(), MyName) == 0 || HostIsMyListener(n)) continue;
    // A host whose request cannot be built is passed over, and the search goes on with the next
    // one.
    AsRequest r;
    if (!AsHostRequest(n, &r)) {
      print("Skip Orvalt Host (%s). Not yet resolved.\r\n", h.name.c_str());
      continue;
    }
    print("DownloadStart (%d) (%s)\r\n", n, h.name.c_str());
    r.downmode = 0;
    // The run's own result is not checked; 0 means a request was issued.
    AsStartRequest(r, kAsOrder);
    return 0;
  }
  if (flag_loc_proxy) print("DownloadStart: Found no servers\r\n");
  // When no host is found, the remaining queue is handed to DownloadCleanup.
  DownloadCleanup();
  return 1;
}

int DownloadManager(int mode) {
  if (mode == 0) {
    DownStatReset();
    return 0;
  }
  int first = 1;
  // With prio_byhost the run starts on the usable body source with the lowest prio value. Since
  // only a strictly smaller value replaces the choice, ties keep the lower host number. Without
  // it, the search starts at host 1.
  if (prio_byhost) {
    first = 0;
    for (int n = 1; n <= HostCount(); ++n) {
      const AHOST2& h = host[n];
      if (h.mode == kHostFree || h.disable || h.nobody || h.hdonly || !BodySource(n)) continue;
      if (!first || h.prio < host[first].prio) first = n;
    }
    if (!first) {
      print("DownloadManager: Download not possible. No servers found.\r\n");
      return 1;
    }
    print("Order started for highest prio server # %d\r\n", first);
  }
  return DownloadStart(first, 0);
}

int DownloadMulti(int own, int usenet, int headers, int bodies) {
  print("DownloadMulti(My:%d,Use:%d - Head:%d,Body:%d)\r\n", own, usenet, headers, bodies);
  // The statistics are reset only when every counted message is done or failed, which is also the
  // case 0 == 0 + 0.
  if (ds_msg == ds_msg_done + ds_msg_fail) DownStatReset();
  if (stop_sucking) {
    print("DownloadMulti: Download is actually disabled.\r\n");
    return 1;
  }
  // Body job 2 reads the marked file and 3 the retry file. When the queue is empty and that file
  // is missing, there is nothing to start; with a non-empty queue, the new jobs share it.
  if (gsroot.empty()) {
    if (bodies == 2 && !plat::FileExists(DownFilePath())) {
      print("Download marked messages: Nothing todo. Skipped.\r\n");
      return 1;
    }
    if (bodies == 3 && !plat::FileExists(DownMissPath())) {
      print("Download missing messages: Nothing todo. Skipped.\r\n");
      return 1;
    }
  } else {
    print("DownloadMulti: Still msgs in queue: %ld\r\n", gsanz);
  }
  int taken = 0;
  for (int n = 1; n <= HostCount(); ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree || h.disable) continue;
    if (contact_onlyfriends && friend_check && !friend_check(h.name.c_str())) {
      print("Not friend: %s\r\n", h.name.c_str());
      continue;
    }
    if (contact_notrolls && troll_check && troll_check(h.name.c_str())) {
      print("Is troll: %s\r\n", h.name.c_str());
      continue;
    }
    // A header job passes over hosts marked nohead; a bodies-only job (headers 0) passes over
    // hosts marked nobody.
    if (h.nohead && headers) continue;
    if (h.nobody && !headers) continue;
    // A job still queued on a host is kept, not overwritten.
    if (h.head || h.body) {
      print("Download skipped for %s. Still active (%d-%d)\r\n", h.name.c_str(), h.head, h.body);
      continue;
    }
    bool take = false;
    // Peers and watches are taken for `own` unless they are this server and only when their
    // address text has a dotted address. Usenet servers, including those marked unavailable, are
    // taken for `usenet` when the name holds a dot or an address is known.
    if ((h.mode == kHostPeer || h.mode == kHostWatch) && own)
      take = strcasecmp(h.name.c_str(), MyName) != 0 && HostHasAddress(h.ips);
    else if ((h.mode == kHostUsenet || h.mode == kHostUsenetNA) && usenet)
      take = h.name.find('.') != std::string::npos || HostHasAddress(h.ips);
    if (!take) continue;
    if (h.mode == kHostUsenetNA) h.mode = kHostUsenet;
    h.head = headers;
    // A nobody host gets only the header part of the job.
    h.body = h.nobody ? 0 : bodies;
    print("Download queued from %s (%d-%d)\r\n", h.name.c_str(), h.head, h.body);
    ++taken;
  }
  // Jobs are only queued here; QueueNext starts them, one host per tick.
  if (!taken) {
    wprint("DownloadMulti: Nothing to do, no servers started. None found or all busy (%d,%d,%d,%d).\r\n", own, usenet,
           headers, bodies);
    return 1;
  }
  print("DownloadMulti: %d actions queued.\r\n", taken);
  // The job file is loaded in mode 1, which rewrites it without the satisfied orders. If nothing
  // is loaded, the run works from the orders already queued, and it is skipped only when the queue
  // is empty too.
  if (bodies == 2 || bodies == 3) {
    const bool marked = bodies == 2;
    if (ReadDownloadFile(marked ? DownFilePath() : DownMissPath(), 1) <= 0) {
      const char* what =
          marked ? "   Download marked bodies. No DownFile.txt." : "   Download missing bodies. No DownMiss.txt.";
      if (gsroot.empty()) {
        print("%s Download skipped.\r\n", what);
        return 1;
      }
      print("%s Download from the actual jobs.\r\n", what);
    }
    // Those orders are now counted in the queue, so the file's counters drop to zero.
    if (marked)
      ds_mark_anz = 0, ds_mark_bytes = 0;
    else
      ds_miss_anz = 0, ds_miss_bytes = 0;
  }
  return 0;
}

void QueueNext() {
  // With 26 or more files open, no job starts on this tick.
  if (open_files >= 26) {
    print("QueueNext: >25 files (%d) in use. Download delayed.\r\n", open_files);
    return;
  }
  // A filler host's header job waits as long as any non-filler host has one queued.
  int nonfiller_heads = 0;
  for (int n = 1; n <= HostCount(); ++n)
    if (host[n].mode != kHostFree && !host[n].disable && host[n].head && !host[n].filler) ++nonfiller_heads;
  for (int n = 1; n <= HostCount(); ++n) {
    AHOST2& h = host[n];
    if (h.mode == kHostFree || h.disable || (!h.head && !h.body)) continue;
    if (tDsp) print("QueueNext(%d: %d-%d)\r\n", n, h.head, h.body);
    // Header jobs also wait while an overview run or the analysis is under way.
    if (h.head && (flag_xover_active || xover_analysis_running || (h.filler && nonfiller_heads))) continue;
    int s = ConnectionOf(n);
    bool connect_first = false;
    if (s) {
      int m = cs[s].asMode;
      // A connection in a wait mode holds the job back, except for head value 2049: that
      // connection is idled first and then restarted.
      if (m >= kAsXwait && m <= kAsMwait) {
        if (h.head != 2049) continue;
        wprint("Host [%s] in Mode (%d) restarted for RangeFetch\r\n", h.name.c_str(), m);
        AsIdle(s, "AsIdle.");
      } else if (m == kAsIdle) {
        print("[%s] - QueueNext: Host # %d is idle. Start now.\r\n", h.name.c_str(), n);
      } else if (m == kAsNone) {
        print("[%s] - QueueNext: Host # %d no more connected. Start now.\r\n", h.name.c_str(), n);
        if (MaxConn(n)) continue;
        connect_first = h.head != 0;
      } else if (Busy(m)) {
        continue;
      }
    } else {
      if (MaxConn(n)) continue;
      print("QueueNext: Host %d not yet active - Start now.\r\n", n);
      connect_first = h.head != 0;
    }
    // Low disk space drops only this host's job and ends the tick; other hosts keep theirs.
    if (DiskSpaceLow()) {
      print("Queued Download skipped. Disk is full.\r\n");
      h.head = h.body = 0;
      return;
    }
    if (h.mode == kHostGone || h.mode == kHostUsenetNA) {
      print("[%s] - Queued Download skipped. Host # %d no longer available.\r\n", h.name.c_str(), n);
      h.head = h.body = 0;
      continue;
    }
    if (connect_first) {
      // The header job starts on a later tick, once the login is done.
      print("[%s] - Connect to Host # %d before starting Xover\r\n", h.name.c_str(), n);
      // The head and body values stay set, so a later tick finds the connection idle and starts
      // the job. If the login start fails, both are dropped.
      if (Start(n, kJobLoginOnly) != 0) h.head = h.body = 0;
      return;
    }
    // A header job is never combined with a marked or missing body job (2 or 3); the body part is
    // dropped.
    if (h.head && h.body > 1) {
      print("Unexpected queue entry corrected for host#%d (h:%d,b:%d). Fetch Ranges now.\r\n", n, h.head, h.body);
      h.body = 0;
    }
    // The job bits are the head value, plus kJobBodies for body 1 (function 90 gives 1 |
    // kJobBodies). Body 2 or 3 alone gives bits 0, so Start makes an order run on the queue.
    int bits = h.head;
    if (h.body == 1) bits |= kJobBodies;
    // A marked or missing body job finds nothing to fetch when the queue is empty, so it is
    // dropped.
    if (h.body >= 2 && !h.head && gsroot.empty()) {
      print(h.body == 2 ? "[%s] - Queued download marked bodies - nothing todo.\r\n"
                        : "[%s] - Queued download missing bodies - nothing todo.\r\n",
            h.name.c_str());
      h.body = 0;
      DownloadCleanup();  // a run that waited for this job may have ended
      continue;
    }
    // Both values are cleared before the start, so a failed Start is not repeated on the next
    // tick.
    h.head = h.body = 0;
    print("[%s] - DownloadFromHost # %d\r\n", h.name.c_str(), n);
    Start(n, bits);
    return;  // at most one host per second
  }
}

void QueueTimer() { QueueNext(); }

int DownloadManually(int n, int function) {
  if (n < 1 || n > MAXHOST || host[n].mode == kHostFree) return 1;
  AHOST2& h = host[n];
  struct Job {
    int function, head, body;
  };
  // Maps a menu function to its head and body job values; as in DownloadMulti, body 2 and 3 are
  // the marked and missing runs.
  static const Job jobs[] = {{90, 1, 1}, {91, 1, 0}, {92, 0, 2}, {93, 0, 3}, {94, 9, 0}, {95, 33, 0}, {96, 289, 0}};
  const Job* job = nullptr;
  for (const Job& j : jobs)
    if (j.function == function) job = &j;
  if (!job) {
    print("DownloadFromServer: Unknown function [%d]\r\n", function);
    return 1;
  }
  // The host is put back in service before the job is checked, so it stays enabled even when the
  // load below fails.
  if (h.mode == kHostUsenetNA) h.mode = kHostUsenet;
  if (h.mode == kHostGone) h.mode = kHostPeer;
  h.disable = 0;
  if (job->body >= 2) {
    const std::string file = job->body == 2 ? DownFilePath() : DownMissPath();
    // Mode 1 rewrites the file without satisfied orders. -1 stops here; 0 stops only when the
    // queue is empty, otherwise the run takes the queued orders.
    int rc = ReadDownloadFile(file, 1);
    if (rc < 0) {
      print(job->body == 2 ? "DownloadFromHost(): Could not read the download file (%s). Download skipped.\r\n"
                           : "DownloadFromHost(): Could not read the missing file (%s). Download skipped.\r\n",
            file.c_str());
      return 1;
    }
    if (rc == 0 && gsroot.empty()) {
      print("DownloadFromHost(): Nothing todo. (%s). Download skipped.\r\n", file.c_str());
      return 1;
    }
    if (rc == 0)
      print(job->body == 2 ? "DownloadFromHost(): No GetFile. Downloading from waiting queue.\r\n"
                           : "DownlaodFromHost(): No GetFile. Downloading from qaiting queue.\r\n");
    else
      print("DownloadFromHost: Starting download of %d messages\r\n", rc);
  }
  // The job is only queued here; QueueNext starts it on a later tick.
  h.head = job->head;
  h.body = job->body;
  print("Download queued from %s (%d-%d)\r\n", h.name.c_str(), h.head, h.body);
  return 0;
}
