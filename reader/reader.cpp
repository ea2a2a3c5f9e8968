// The reader's entry points for the rest of the program.
#include "reader/reader.h"

#include "reader/xlist.h"
#include "store/article_record.h"

void ReaderWindowCreate() { XoverReadGoodKill(); }
int AutoPostRun() { return 0; }

// A stored article: its entry in the list shown loses the download mark and
// points at the article (its data base record, or its number in the group).
void ReaderNewArticle(const char* group, const char* msgid, long number) {
  if (!group || !msgid || xlist.xov_grpname != group) return;
  for (long e = 1; e <= xlist.xlanz; ++e)
    if (XlMsgId(e) == msgid) {
      xlist.xl_flags[e] &= ~uint32_t(kXlOrdered);
      xlist.xl_flags[e] |= kXlLocal;
      // A data base record keeps the data file number and offset, negated.
      ArticleRecord rec;
      if (ArticleFind(msgid, rec) > 0 && (rec.status & kStBase) && rec.group < 0) {
        xlist.xl_nr[e] = -rec.group;
        xlist.xl_data[e] = -rec.number;
        xlist.xl_flags[e] |= kXlInBase;
      } else {
        xlist.xl_nr[e] = int32_t(number);
      }
      return;
    }
}
