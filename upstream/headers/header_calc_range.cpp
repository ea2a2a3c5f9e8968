// Which article numbers of a group are new on a host: the stored marks of
// the high-water file against the server's current low and high. Article
// numbers pass 2^31 on large servers, so all of it is 64-bit.
#include <algorithm>
#include <cstdint>

#include "core/log.h"
#include "core/settings.h"
#include "upstream/headers/header_fetch.h"
#include "upstream/sessions/session.h"

namespace {

// Host and Group check the slot number, so a log line for a slot out of range prints an empty name
// rather than reading outside cs or as.
const char* Host(int s) { return s >= 1 && s <= kMaxSlots ? cs[s].asHostName.c_str() : ""; }
const char* Group(int s) { return s >= 1 && s <= kMaxSlots ? as[s].as_newsgroup.c_str() : ""; }

}  // namespace

// The return is 1 when there is nothing to fetch: the server range is empty, or its high equals
// the stored high. Otherwise it returns 0 with the inclusive range in *from and *to.
int CalcRange(int s, int64_t store_low, int64_t store_high, int64_t low, int64_t high, int64_t* from, int64_t* to) {
  // n_first caps a first fetch and a full refetch, and is 1000000 when max_firstcontact is not
  // set.
  const int64_t n_first = max_firstcontact > 0 ? max_firstcontact : 1000000;
  const int64_t f_limit = xmax_filter;
  bool apply_limit = true;
  if (high < low) return 1;
  // First contact example: low 100, high 5000000, n_first 1000000 gives from 4000001 and to
  // 5000000, which is 1000000 headers.
  if (store_high <= 0) {
    // A negative mark is a group the host did not have: still the first contact.
    *from = std::max(high - n_first + 1, low);
    *to = high;
    wprint("(%d) [%s] First time fetch %lld headers (%s)\r\n", s, Host(s), (long long)(*to - *from + 1), Group(s));
  } else if (high > store_high) {
    *from = store_high + 1;
    *to = high;
    if (fill_percent > 0) {
      // Example: store_high 1000, high 3000, fill 10 gives k 200, so 1001..1200 is fetched now.
      // When k is 10 or less the whole range 1001..3000 stays.
      int64_t k = (high - store_high) * fill_percent / 100;
      if (k > 10) {
        // k articles from the old high on.
        *to = *from + k - 1;
        print("(%d) Fill-Percent: [%lld->%lld:%lld] limited to [%lld-%lld:%lld]\r\n", s, (long long)(store_high + 1),
              (long long)high, (long long)(high - store_high), (long long)*from, (long long)*to, (long long)k);
        // The fill limit replaces the xmax_filter cap below.
        apply_limit = false;
      }
    }
  } else if (high == store_high) {
    return 1;
  } else if (high < store_low) {
    wprint("(%d) Server[%s] reorganized group (%s).\r\n", s, Host(s), Group(s));
    wprint("(%d)       Fetch all headers again [%lld-%lld] (old: %lld-%lld)!\r\n", s, (long long)low, (long long)high,
           (long long)store_low, (long long)store_high);
    // Example: low 1, high 3000000, n_first 1000000 moves low to 2000000.
    if (high - low > n_first) {
      low = high - n_first;
      wprint("(%d)       Fetch again limited to last %lld headers!\r\n", s, (long long)n_first);
    }
    *from = low;
    *to = high;
  } else if (store_high - high < 100) {
    *from = std::max(high - 100, low);
    *to = high;
    // A small drop refetches at most the last 101 numbers, from max(high-100, low) up to high.
    wprint("(%d) Server[%s] Watermark went down in group(%s)\r\n", s, Host(s), Group(s));
    wprint("(%d)       (%lld->%lld). Fetching last 100 headers again.\r\n", s, (long long)store_high, (long long)high);
  } else {
    wprint("(%d) Server[%s] Watermark strongly went down in (%s).\r\n", s, Host(s), Group(s));
    wprint("(%d)       (%lld->%lld). Fetch all again.\r\n", s, (long long)store_high, (long long)high);
    if (high - low > n_first) low = high - n_first;
    *from = low;
    *to = high;
  }
  // The cap keeps to-from at most f_limit: from 1001 with limit 500 gives to 1501, which is 501
  // articles.
  if (apply_limit && f_limit > 0 && *to - *from > f_limit) *to = *from + f_limit;
  bool corrected = false;
  // These corrections keep both ends at 1 or above and from at most to. A range that is still
  // reversed ends as the single article *to.
  if (*from < 1) {
    *from = 1;
    corrected = true;
    print("(%d) [%s] CalcRange. Low negative. Corrected to 1\r\n", s, Group(s));
  }
  if (*to < 1) {
    *to = 1;
    corrected = true;
    print("(%d) [%s] CalcRange. High negative. Corrected to 1\r\n", s, Group(s));
  }
  if (*from > *to) {
    *from = *to;
    corrected = true;
    print("(%d) [%s] CalcRange. Low>High. Low corrected to High\r\n", s, Group(s));
  }
  if (corrected)
    wprint("(%d) CalcRange: old: (%lld -> %lld)  act: (%lld -> %lld) --> [%lld -> %lld]\r\n", s, (long long)store_low,
           (long long)store_high, (long long)low, (long long)high, (long long)*from, (long long)*to);
  return 0;
}
