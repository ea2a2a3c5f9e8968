// The reader's entry points for the rest of the program.
#include "reader/reader.h"

#include "reader/xlist.h"
#include "store/base_data.h"

void ReaderWindowCreate() { XoverReadGoodKill(); }
int AutoPostRun() { return 0; }

// A stored article: its entry in the list shown loses the download mark and
// points at the article.
void ReaderNewArticle(const char* group, const char* msgid, long number) {
  if (!group || !msgid || xlist.xov_grpname != group) return;
  for (long e = 1; e <= xlist.xlanz; ++e)
    if (XlMsgId(e) == msgid) {
      xlist.xl_flags[e] &= ~uint32_t(kXlOrdered);
      xlist.xl_flags[e] |= kXlLocal;
      if (base_filenumber) {
        xlist.xl_nr[e] = int32_t(base_filenumber);
        xlist.xl_data[e] = int32_t(base_fileoffset);
        xlist.xl_flags[e] |= kXlInBase;
      } else {
        xlist.xl_nr[e] = int32_t(number);
      }
      return;
    }
}
