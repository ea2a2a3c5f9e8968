// Sorting the display order (eight modes) and threading it by References.
// Threading walks without recursion and cuts reference cycles, so neither
// a very deep chain nor a loop of references can exhaust the stack.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/text.h"
#include "reader/xlist.h"
#include "reader/xlist_internal.h"
#include "upstream/headers/analysis.h"

std::string FormatLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string t = FormatText(fmt, ap);
  va_end(ap);
  return t;
}

namespace {

const char* kSortNames[] = {
    "Not.", "Date", "Subject", "Author", "Message-ID", "Server-Existance", "Lines (Size)", "Filenames (from Subject)",
    "Not."};

std::string_view StripOnce(std::string_view s, std::string_view p) {
  return s.rfind(p, 0) == 0 ? s.substr(p.size()) : s;
}

int CaseCompare(std::string_view a, std::string_view b) {
  int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int Compare(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint32_t Reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// Subjects of the entries while a sort runs (found once, compared often).
std::vector<std::string_view> sort_subject;

int DateThenSubject(long a, long b) {
  if (xlist.xl_date[a] != xlist.xl_date[b]) return xlist.xl_date[a] < xlist.xl_date[b] ? -1 : 1;
  return Compare(sort_subject[a], sort_subject[b]);
}

}  // namespace

void FastSort(int mode) {
  if (mode < 0 || mode > 8) mode = 1;
  xlist.xov_sortmode = mode;
  for (long i = 1; i <= xlist.xlanz; ++i) xlist.xl_index[i] = int32_t(i);
  if (mode != 0 && xlist.xlanz > 1) {
    std::vector<std::string_view> text(xlist.xlanz + 1);
    std::vector<int8_t> has(xlist.xlanz + 1, 1);
    // Subjects break ties of the other keys; by date (mode 1) ties are few
    // and each one finds its subjects itself.
    if (mode != 1) sort_subject.assign(xlist.xlanz + 1, {});
    for (long e = 1; e <= xlist.xlanz && mode != 1; ++e) {
      sort_subject[e] = XlSubject(e);
      switch (mode) {
        case 2: {
          std::string_view s = XlSubject(e);
          for (std::string_view p : {"re: ", "re:", "Re: ", "Re:"}) s = StripOnce(s, p);
          text[e] = s;
          break;
        }
        case 3:
          text[e] = StripOnce(StripOnce(XlFrom(e), "\""), "<");
          break;
        case 4: {
          std::string_view m = XlMsgId(e);
          size_t at = m.find('@');
          text[e] = at == std::string_view::npos ? std::string_view() : m.substr(at);
          break;
        }
        case 5:
          if (!(xlist.xl_flags[e] & kXlAnalysed)) XoverAnalysis(e);
          xlist.xl_sort[e] = Reverse32(xlist.xl_server[e]);
          break;
        case 6:
          xlist.xl_sort[e] = atol(std::string(XlField(e, 7)).c_str());
          break;
        case 8:
          xlist.xl_sort[e] = atol(std::string(XlField(e, 6)).c_str());
          break;
        case 7: {
          std::string_view line = XlLine(e);
          size_t from = xlist.xl_subject[e] - xlist.xl[e];
          std::string name = SubjectFileName(XlSubject(e));
          size_t at = std::string_view::npos;
          if (!name.empty()) {
            const std::string low = plat::AsciiLower(line.substr(from));
            at = low.find(name);
          }
          has[e] = at != std::string_view::npos;
          text[e] = line.substr(has[e] ? from + at : from);
          break;
        }
        default:
          break;
      }
    }
    auto cmp = [&](long a, long b) -> int {
      int c = 0;
      switch (mode) {
        case 1:
          return DateThenSubject(a, b);
        case 2:
          c = CaseCompare(text[a], text[b]);
          if (c) return c;
          return xlist.xl_date[a] < xlist.xl_date[b] ? -1 : xlist.xl_date[a] > xlist.xl_date[b] ? 1 : 0;
        case 3:
        case 4:
          c = Compare(text[a], text[b]);
          break;
        case 5:
          c = xlist.xl_sort[a] > xlist.xl_sort[b] ? -1 : xlist.xl_sort[a] < xlist.xl_sort[b] ? 1 : 0;
          break;
        case 6:
        case 8:
          c = xlist.xl_sort[a] < xlist.xl_sort[b] ? -1 : xlist.xl_sort[a] > xlist.xl_sort[b] ? 1 : 0;
          break;
        case 7:
          if (has[a] != has[b]) return has[a] ? -1 : 1;
          c = CaseCompare(text[a], text[b]);
          break;
      }
      return c ? c : DateThenSubject(a, b);
    };
    if (mode == 1) {
      // By date, the default: dates side by side with their entries, the
      // subject looked at only on equal dates.
      struct Key {
        int64_t date;
        int32_t e;
      };
      std::vector<Key> keys(static_cast<size_t>(xlist.xlanz));
      for (long i = 0; i < xlist.xlanz; ++i) keys[size_t(i)] = {xlist.xl_date[i + 1], int32_t(i + 1)};
      std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        int c = a.date != b.date ? (a.date < b.date ? -1 : 1) : Compare(XlSubject(a.e), XlSubject(b.e));
        return xlist.xover_reverse ? c > 0 : c < 0;
      });
      for (long i = 0; i < xlist.xlanz; ++i) xlist.xl_index[i + 1] = keys[size_t(i)].e;
    } else {
      // Equal entries keep file order, so a sort gives the same list each time.
      std::stable_sort(xlist.xl_index.begin() + 1, xlist.xl_index.begin() + 1 + xlist.xlanz, [&](int32_t a, int32_t b) {
        int c = cmp(a, b);
        return xlist.xover_reverse ? c > 0 : c < 0;
      });
    }
  }
  xlist.xov_status = std::string("Sorted by: ") + kSortNames[mode];
  if (!xlist.threading_off && xlist.xov_grpname.find("cancel") == std::string::npos &&
      xlist.xov_grpname.rfind("~", 0) != 0)
    FastThreading();
}

int FastThreading() {
  if (xlist.xlanz < 2) return 0;
  // The hash of the load already holds every id once; the ids of the
  // entries do not change with their order.
  bool rebuild = !xlist.hash_complete;
  if (rebuild) HashClear();
  for (long pos = 1; pos <= xlist.xlanz; ++pos) {
    long e = xlist.xl_index[pos];
    if (e == 0) {
      eprint("FastThreading: Sorting is currupt (%ld -> 0)\r\n", pos);
      return 1;
    }
    if (long d = rebuild ? HashFindMsgid(XlMsgId(e), e) : 0) {
      std::string id(XlMsgId(e));
      eprint("FastThreading: Duplicate msgid (%s) [%ld->%ld]\r\n", id.c_str(), d, e);
      return 1;
    }
    xlist.xl_back[e] = int32_t(pos);
  }
  xlist.hash_complete = true;
  std::vector<int32_t> parent(xlist.xlanz + 1, 0);
  std::string cand;
  for (long pos = 1; pos <= xlist.xlanz; ++pos) {
    long e = xlist.xl_index[pos];
    if (!xlist.xl_ref[e]) {
      xlist.xl_reflevel[e] = 0;
      continue;
    }
    std::string_view refs = XlRefs(e);
    int level = int(std::count(refs.begin(), refs.end(), '<')), count = level;
    bool found = false;
    for (size_t a; !found && (a = refs.rfind('<')) != std::string_view::npos; refs = refs.substr(0, a)) {
      cand.clear();
      for (char c : refs.substr(a))
        if (c != ' ') cand += c;
      long p = cand.rfind("<Orvalt ", 0) == 0 ? 0 : HashFindMsgid(cand, 0);
      // A header that names itself is no parent of itself.
      if (p && p != e) {
        parent[e] = int32_t(p);
        found = true;
      } else if (level > 0) {
        --level;
      }
    }
    xlist.xl_reflevel[e] = found ? level : -std::max(count, 1);
  }
  // Reference cycles: each walk up the parent chain stops at a header seen
  // before; meeting one of the current walk closes a loop, cut there.
  std::vector<uint8_t> state(xlist.xlanz + 1, 0);
  std::vector<int32_t> path;
  for (long pos = 1; pos <= xlist.xlanz; ++pos) {
    long x = xlist.xl_index[pos];
    path.clear();
    while (x && state[x] == 0) {
      state[x] = 1;
      path.push_back(int32_t(x));
      x = parent[x];
    }
    if (x && state[x] == 1) {
      std::string id(XlMsgId(x));
      print("FastThreading: Reference loop at (%s) cut\r\n", id.c_str());
      parent[x] = 0;
      xlist.xl_reflevel[x] = -std::abs(xlist.xl_reflevel[x] ? xlist.xl_reflevel[x] : 1);
    }
    for (int32_t p : path) state[p] = 2;
  }
  // Children in display order, then a walk without a stack: down to the
  // first child, else on to the next sibling of the nearest ancestor.
  std::vector<int32_t> son(xlist.xlanz + 1, 0), last(xlist.xlanz + 1, 0), next(xlist.xlanz + 1, 0);
  for (long pos = 1; pos <= xlist.xlanz; ++pos) {
    long e = xlist.xl_index[pos], p = parent[e];
    if (!p) continue;
    if (last[p])
      next[last[p]] = int32_t(e);
    else
      son[p] = int32_t(e);
    last[p] = int32_t(e);
  }
  std::vector<int32_t> order;
  order.reserve(xlist.xlanz + 1);
  order.push_back(0);
  for (long pos = 1; pos <= xlist.xlanz; ++pos) {
    long root = xlist.xl_index[pos];
    if (parent[root]) continue;
    long x = root;
    while (true) {
      order.push_back(int32_t(x));
      if (son[x]) {
        x = son[x];
        continue;
      }
      while (x != root && !next[x]) x = parent[x];
      if (x == root) break;
      x = next[x];
    }
  }
  long ftanz = long(order.size()) - 1;
  if (ftanz != xlist.xlanz) {
    eprint("Error in threading. Threading not done ! (i:%ld, anz%ld, ftanz: %ld)\r\n", xlist.xlanz, xlist.xlanz, ftanz);
    return 1;
  }
  xlist.xl_index.swap(order);
  for (long pos = 1; pos <= xlist.xlanz; ++pos) xlist.xl_back[xlist.xl_index[pos]] = int32_t(pos);
  for (long e = 1; e <= xlist.xlanz; ++e) xlist.xl_sort[e] = parent[e] ? xlist.xl_back[parent[e]] : 0;
  return 0;
}
