// The article of the current entry, loaded for viewing.
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/tracked.h"
#include "reader/xlist.h"
#include "store/base_data.h"

std::string data_buf;
int data_mode;
long data_flen;
bool article_window_showing;

int DisplayMessage(int mode) {
  if (mode == 0 && !article_window_showing) return 0;
  data_buf.clear();
  data_flen = 0;
  long e = xlact >= 1 && xlact <= xlanz ? xl_index[xlact] : 0;
  if (!e) return 0;
  data_mode = 1;
  if (xl_flags[e] & kXlDeleted) {
    xov_status = "Message already expired!";
    return 1;
  }
  if (xl_nr[e] == 0) {
    xov_status = "This message is not available in this group (CrossPost?)!";
    return 1;
  }
  std::string id(XlMsgId(e));
  BaseArticle a;
  int r = DataGetArticle(2, id, xov_grpname, a);
  if (r == 9) {
    xov_status = "Message already expired!";
    return 1;
  }
  if (r != 0 || !a.base_fp) {
    eprint("DisplayMessage: Cannot open message (%s)[%ld]\r\n", id.c_str(), long(r));
    xov_status = "Cannot open message file!";
    return 2;
  }
  data_flen = a.base_length;
  size_t want = size_t(std::min<long>(a.base_length, 65000));
  data_buf.resize(want);
  size_t got = want ? fread(data_buf.data(), 1, want, a.base_fp) : 0;
  cclose(a.base_fp);
  if (got != want) {
    eprint("Error in reading Message-File\r\n");
    xov_status = "Error in reading Message!";
    data_buf.clear();
    return 2;
  }
  if (data_buf.empty()) {
    data_buf = "Message is empty";
    xov_status = "Message-File is empty!";
  }
  if (data_buf.back() != '\n') data_buf += '\n';
  data_mode = 2;
  return 0;
}
