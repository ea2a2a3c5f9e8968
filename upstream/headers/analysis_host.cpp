// The host side of the analyses: which host and connection a file belongs
// to, and what its host does next when an overview file is done.
#include "upstream/headers/analysis_host.h"

#include <strings.h>

#include <cerrno>

#include "conn/slots.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "upstream/sessions/hosts.h"
#include "upstream/sessions/session.h"

// Open closes any file still open first, so one reader can be reused for several files in turn.
// The 64 KiB full buffer serves reads of large files, and Position starts again at zero.
bool LineReader::Open(const std::string& path) {
  Close();
  f_ = copen(path.c_str(), "rb");
  if (!f_) return false;
  std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
  pos_ = 0;
  return true;
}

void LineReader::Close() {
  if (f_) cclose(f_);
  f_ = nullptr;
}

// getline grows buf_ as needed and reuses it on each call, so the returned view holds only until
// the next Next or the reader's end. pos_ counts the line end too: "abc\r\n" gives got 5, pos_
// grows by 5, and the view is "abc".
bool LineReader::Next(std::string_view& line) {
  if (!f_) return false;
  ssize_t got = ::getline(&buf_, &cap_, f_);
  if (got < 0) return false;
  pos_ += got;
  size_t len = size_t(got);
  if (len && buf_[len - 1] == '\n') --len;
  if (len && buf_[len - 1] == '\r') --len;
  line = std::string_view(buf_, len);
  return true;
}

std::string MoveAside(const std::string& path, const char* suffix) {
  std::string target = path + suffix;
  int rc = plat::MoveNoReplace(path, target);
  // Numbered names are tried only while the move reports EEXIST, up to _99: "a.xov" with ".prob"
  // tries "a.xov.prob", then "a.xov_1.prob", "a.xov_2.prob". Any other error ends the loop at
  // once.
  for (int i = 1; rc == EEXIST && i < 100; ++i) {
    target = path + "_" + std::to_string(i) + suffix;
    rc = plat::MoveNoReplace(path, target);
  }
  // On failure the name that is logged is the last one tried.
  if (rc != 0) {
    eprint("Cannot move (%s) aside to (%s) [code:%d]\r\n", path.c_str(), target.c_str(), rc);
    return "";
  }
  return target;
}

int HostNumberByName(std::string_view name) {
  // Host numbers start at 1, and the loop stops at the smaller of MAXHOST and kHostLimit.
  for (int n = 1; n <= MAXHOST && n <= kHostLimit; ++n) {
    const AHOST2& h = host[n];
    // Free entries are passed over, and lengths are compared first, so strncasecmp compares whole
    // names and a mere prefix never matches.
    if (h.mode == kHostFree || h.name.size() != name.size()) continue;
    if (::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return n;
  }
  return 0;
}

int HostConnection(int n) {
  // A host that was not found (0) returns 0 without a scan. Otherwise the first matching slot in
  // slot order wins.
  if (n < 1) return 0;
  for (int s = 1; s <= kMaxSlots; ++s)
    if (cs[s].sUse == 1 && cs[s].sMode == kSlotUpstream && (cs[s].sAction == kAsOrder || cs[s].sAction == kAsDownload) &&
        cs[s].as_servernumber == n)
      return s;
  return 0;
}

void XoverHostFollowUp(const std::string& name, long orders) {
  print("Analyse Headers: done.\r\n");
  int n = HostNumberByName(name);
  if (n < 1 || n > kHostLimit) {
    eprint("AnalyseXover(): Cannot find host (%s) in hostlist. Dld not started.\r\n", name.c_str());
    return;
  }
  AHOST2& h = host[n];
  // The count of waiting overview files never drops below zero.
  if (h.ctr_xover > 0) --h.ctr_xover;
  // Orders count toward the pending message fetch only for a host that is enabled and not marked
  // nobody or hdonly.
  if (!h.disable && !h.nobody && !h.hdonly) h.ctr_msg += int(orders);
  int s = HostConnection(n);
  // With orders waiting, only hdmode 3 starts the body fetch now, waking a connection parked in
  // mwait. Other modes print a note and leave the orders for later.
  if (h.ctr_msg > 0) {
    if (h.hdmode != 3) {
      print("[%s] Fetching messages delayed..... \r\n", name.c_str());
      return;
    }
    if (s && cs[s].asMode == kAsMwait) AsIdle(s, "AnalyseXover started message fetch");
    h.body = 1;
    return;
  }
  // Modes 1, 2 and 4 still have downloads under way, so the connection is kept.
  if (h.hdmode == 2 || h.hdmode == 1 || h.hdmode == 4) {
    const char* what = h.hdmode == 2 ? "ranges" : h.hdmode == 1 ? "XHDR" : "XOVER";
    print("(%d) [%s] Analysis done. More %s in download...... \r\n", n, name.c_str(), what);
    return;
  }
  // The connection is let go only when no overview file is still waiting for this host and a slot
  // was found.
  if (h.ctr_xover > 0 || s == 0) return;
  if (flag_backsharing) {
    AsIdle(s, "Xover done. Backsharing...");
    return;
  }
  AsIdle(s, "AnalyseXover: Close host");
  cs[s].sTimerAct = 5;
}
