// XOVER (and OVER): overview lines of the selected group in the caller's
// numbering. Callers with IsLocalHeader get the lines of the group's header
// file, all others those of the stored articles from the overview cache
// "!xoverloc.txt", or built from the article files when the cache is gone.
//
// A transfer that cannot finish at once stays in state 30: sMode2 the source
// (1 header file, 2 cache, 3 article files), sArticleNumber the next number,
// sLength the last, sFile the open cache, sBuffer the bytes not sent yet,
// sFirst 1 while lines are still to be read.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conn/output.h"
#include "conn/slots.h"
#include "conn/tls.h"
#include "core/log.h"
#include "core/pump.h"
#include "core/settings.h"
#include "core/tracked.h"
#include "platform/events.h"
#include "server/access.h"
#include "server/deliver.h"
#include "store/article_files.h"
#include "store/groups.h"
#include "store/overview_line.h"
#include "store/overview_read.h"
#include "store/xover.h"

namespace {

enum : int { kFromHeaders = 1, kFromCache = 2, kFromFiles = 3 };
constexpr long kHeaderBatch = 1000;  // header numbers read per step
constexpr long kFileBatch = 200;     // article files read per step
constexpr size_t kFill = 64 * 1024;  // bytes prepared per step

// Overview lines to a standard reader carry exactly the fields LIST
// OVERVIEW.FMT announces (number and seven more); the stored layout has more
// after ":lines". Peers of the own kind (greeted with MODE ORVALT) read the
// stored layout.
bool StoredLayout(int slot) { return cs[slot].asHostPort != 0; }
constexpr int kStandardFields = 7;

// Length of the line at `p` (`n` bytes, its line end included) without the
// fields after ":lines" and without its line end.
size_t StandardLength(const char* p, size_t n) {
  const char* end = p + n;
  const char* q = p;
  for (int tabs = 0; tabs < 8; ++tabs) {
    const void* t = std::memchr(q, '\t', size_t(end - q));
    if (!t) {
      while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
      return n;
    }
    q = static_cast<const char*>(t) + 1;
  }
  return size_t(q - 1 - p);
}

// Appends one overview line (with or without its line end) as the caller
// reads it.
void AppendLine(int slot, std::string& out, const char* p, size_t n) {
  const size_t start = out.size();
  if (StoredLayout(slot)) {
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
    out.append(p, n);
  } else {
    out.append(p, StandardLength(p, n));
  }
  BlankOverviewBreaks(out.data() + start, out.size() - start);
  out += "\r\n";
}

void Done(int slot, std::string& out) {
  out += ".\r\n";
  cs[slot].sFirst = 0;
  if (cs[slot].sFile) {
    cclose(cs[slot].sFile);
    cs[slot].sFile = nullptr;
  }
}

// Appends the next overview lines of the transfer to `out`.
void Produce(int slot, std::string& out) {
  long last = cs[slot].sLength;
  long& next = cs[slot].sArticleNumber;
  const OverviewSink append = [&](std::string_view line) { AppendLine(slot, out, line.data(), line.size()); };
  switch (cs[slot].sMode2) {
    case kFromHeaders: {
      if (next > last) return Done(slot, out);
      long b = std::min(last, next + kHeaderBatch - 1);
      size_t start = out.size();
      if (XoverLocal(cs[slot].sGroup, next, b, out, StoredLayout(slot) ? 0 : kStandardFields) < 0) {
        out.resize(start);
        return Done(slot, out);
      }
      // Only numbered lines are overview lines; a blank line would end a
      // reader's parsing. Others are dropped in place.
      char* base = out.data();
      size_t end_all = out.size(), to = start;
      for (size_t pos = start; pos < end_all;) {
        const void* nl = std::memchr(base + pos, '\n', end_all - pos);
        size_t end = nl ? size_t(static_cast<const char*>(nl) - base) + 1 : end_all;
        if (std::isdigit((unsigned char)base[pos])) {
          if (to != pos) std::memmove(base + to, base + pos, end - pos);
          size_t text = end - pos;
          if (text > 0 && base[to + text - 1] == '\n') --text;
          if (text > 0 && base[to + text - 1] == '\r') --text;
          BlankOverviewBreaks(base + to, text);
          to += end - pos;
        }
        pos = end;
      }
      out.resize(to);
      next = b + 1;
      return;
    }
    case kFromCache: {
      if (!ReadOverviewCache(cs[slot].sFile, next, last, kFill, append)) {
        if (aDsp && next <= last) print("!Unexpected premature end of Xover-file(%s)!\r\n", cs[slot].sGroup.c_str());
        Done(slot, out);
      }
      return;
    }
    default: {
      if (!BuildOverviewLines(cs[slot].sGroup, next, last, kFileBatch, !IsThisMachine(cs[slot].sIP), append))
        Done(slot, out);
      return;
    }
  }
}

}  // namespace

int NonBlockXover(int slot) {
  std::string& b = cs[slot].sBuffer;
  // A short rest (the status line at the start) leaves together with the
  // next lines.
  if (cs[slot].sFirst && b.size() < kFill) Produce(slot, b);
  size_t off = 0;  // bytes of `b` sent in this run
  long sent_run = 0;
  for (;;) {
    if (off == b.size()) {
      b.clear();
      off = 0;
      if (!cs[slot].sFirst) {
        if (aDsp) print("Xover(%d): All done...\r\n", slot);
        b.shrink_to_fit();
        return 1;
      }
      Produce(slot, b);
      continue;
    }
    int err = 0;
    int n = SlotSend(slot, b.data() + off, b.size() - off, &err);
    if (n < 0 && err == plat::kWouldBlock) {
      b.erase(0, off);
      if (aDsp) print("Xover (%d) suspended. Would block.\r\n", slot);
      return 0;
    }
    if (n < 0) {
      wprint("(%d) Xover-Sending aborted. WinSock-Error = %d\r\n", slot, err);
      if (cs[slot].sFile) cclose(cs[slot].sFile);
      cs[slot].sFile = nullptr;
      b.clear();
      return 2;
    }
    off += size_t(n);
    cs[slot].sTrafout += n;
    sent_run += n;
    if (!IsFullSpeed(slot) && sent_run > send_bytes && !(off == b.size() && !cs[slot].sFirst)) {
      b.erase(0, off);
      cs[slot].sTimer = std::max(1, send_active_clients);
      if (aDsp) print("Xover(%d) suspeded by size.\r\n", slot);
      return 0;
    }
  }
}

void NntpXover(int slot, const NntpLine& l) {
  if (cs[slot].sGroup.empty() || cs[slot].sGroup == "<>") {
    cOut(slot, cs[slot].sId, "412 no newsgroup has been selected\r\n");
    return;
  }
  int g = GetGroupNumber(cs[slot].sGroup);
  bool headers = IsLocalHeader(slot);
  std::string arg(l.args);
  long first, last;
  if (arg.find('<') != std::string::npos) {
    cOut(slot, cs[slot].sId, "503 overview by message-id not supported\r\n");
    return;
  }
  if (arg.empty()) {
    // RFC 3977: without a range, the current article.
    if (cs[slot].sPointer <= 0) {
      cOut(slot, cs[slot].sId, "420 no current article selected\r\n");
      return;
    }
    first = last = cs[slot].sPointer;
  } else if (!ParseRange(arg, first, last)) {
    cOut(slot, cs[slot].sId, "501 Syntax error in overview range\r\n");
    return;
  }
  std::string out = "224 Overview information follows\r\n";
  if (g == 0) {
    eprint("! Xover(): Could not find the actual group name(%s)!\r\n", cs[slot].sGroup.c_str());
    cOut(slot, cs[slot].sId, out + ".\r\n");
    return;
  }
  // Only numbers that can exist are looked at.
  long low, high;
  GroupMarks(slot, g, low, high);
  first = std::max(first, low);
  last = std::min(last, high);
  if (last < first) {
    cOut(slot, cs[slot].sId, out + ".\r\n");
    return;
  }
  print("(%d) Sending Xover(%s)[%ld-%ld]\r\n", slot, cs[slot].sGroup.c_str(), first, last);
  cs[slot].sArticleNumber = first;
  cs[slot].sLength = last;
  cs[slot].sFirst = 1;
  cs[slot].sFile = nullptr;
  if (headers) {
    cs[slot].sMode2 = kFromHeaders;
  } else {
    cs[slot].sFile = OpenArticleOverview(grp[g].grp_name);
    if (cs[slot].sFile) {
      cs[slot].sMode2 = kFromCache;
      if (aDsp) print("Sending Xover from XoverCacheFile.\r\n");
    } else {
      eprint("Cannot open local xover file (%s) [%d]\r\n", ArticleOverviewPath(grp[g].grp_name).c_str(), errno);
      print("Sending from directory (slow)\r\n");
      cs[slot].sMode2 = kFromFiles;
    }
  }
  // The status line leaves with the first lines.
  cs[slot].sBuffer = std::move(out);
  SetMode(slot, kSlotXover, nullptr);
  cs[slot].sTimer = 0;
  CalcClients();
  int r = NonBlockXover(slot);
  if (r == 0) return;
  SetMode(slot, kSlotReady, nullptr);
  cs[slot].sMode2 = 0;
  CalcClients();
  if (r == 1 && aDsp) print("Xover done.\r\n");
}
