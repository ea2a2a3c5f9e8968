// The article of the current entry, loaded for viewing.
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/tracked.h"
#include "reader/xlist.h"
#include "store/base_data.h"

int DisplayMessage(int mode, ShownArticle& shown) {
  if (mode == 0) return 0;  // there is no article window to refresh
  std::string& data_buf = shown.data_buf;
  data_buf.clear();
  shown.data_flen = 0;
  // With no current entry, 0 comes back with data_mode as it was, which xshow answers with the
  // status line only.
  long e = xlist.xlact >= 1 && xlist.xlact <= xlist.xlanz ? xlist.xl_index[xlist.xlact] : 0;
  if (!e) return 0;
  shown.data_mode = 1;
  if (xlist.xl_flags[e] & kXlDeleted) {
    xlist.xov_status = "Message already expired!";
    return 1;
  }
  if (xlist.xl_nr[e] == 0) {
    xlist.xov_status = "This message is not available in this group (CrossPost?)!";
    return 1;
  }
  std::string id(XlMsgId(e));
  BaseArticle a;
  int r = DataGetArticle(2, id, xlist.xov_grpname, a);
  // DataGetArticle result 9 is reported as expired, the same as a deleted entry.
  if (r == 9) {
    xlist.xov_status = "Message already expired!";
    return 1;
  }
  if (r != 0 || !a.base_fp) {
    eprint("DisplayMessage: Cannot open message (%s)[%ld]\r\n", id.c_str(), long(r));
    xlist.xov_status = "Cannot open message file!";
    return 2;
  }
  shown.data_flen = a.base_length;
  // At most the first 65000 bytes are read, while data_flen keeps the full length.
  size_t want = size_t(std::min<long>(a.base_length, 65000));
  data_buf.resize(want);
  size_t got = want ? fread(data_buf.data(), 1, want, a.base_fp) : 0;
  cclose(a.base_fp);
  // A short read empties the buffer so no partial article is shown.
  if (got != want) {
    eprint("Error in reading Message-File\r\n");
    xlist.xov_status = "Error in reading Message!";
    data_buf.clear();
    return 2;
  }
  if (data_buf.empty()) {
    data_buf = "Message is empty";
    xlist.xov_status = "Message-File is empty!";
  }
  // The buffer cannot be empty here, so back() is valid, and the text always ends in a newline.
  if (data_buf.back() != '\n') data_buf += '\n';
  shown.data_mode = 2;
  return 0;
}
