// Message-id index access for the article base.
#include "store/article_record.h"

#include "store/tree.h"

bool MsgIdStorable(std::string_view msgid) {
  if (msgid.empty() || msgid.find('\0') != std::string_view::npos) return false;
  int max = TreeMaxKey(kTreeMsg);
  // A maximum of 0 or below from TreeMaxKey counts as no length limit.
  return max <= 0 || msgid.size() <= size_t(max);
}

bool MsgIdValid(std::string_view id) {
  if (id.size() < 5 || id.size() > 250 || id.front() != '<' || id.back() != '>' || !MsgIdStorable(id)) return false;
  size_t at = id.find('@');
  // Requires at least one octet on each side of the '@': "<a@b>" has it at 2 with size 5, the
  // smallest that passes.
  if (at == std::string_view::npos || at < 2 || at > id.size() - 3) return false;
  for (char c : id.substr(1, id.size() - 2))
    if ((unsigned char)c <= ' ' || (unsigned char)c >= 0x7F || c == '<' || c == '>') return false;
  return true;
}

int ArticleFind(std::string_view msgid, ArticleRecord& rec) {
  rec = ArticleRecord{};
  if (!MsgIdStorable(msgid)) return -1;
  TreeRecord r;
  long v = TreeFind(kTreeMsg, msgid, r);
  if (v < 0) return -1;
  if (v == 0) return 0;
  // A stored word of 0x7FFFFFFF is read back as status 0.
  rec.status = r.Word(0) == 0x7FFFFFFF ? 0 : r.Word(0);
  rec.group = int32_t(r.Word(4));
  rec.number = int32_t(r.Word(8));
  rec.servers = r.Word(12);
  return 1;
}

int ArticleWrite(std::string_view msgid, const ArticleRecord& rec) {
  if (rec.status == 0 || !MsgIdStorable(msgid)) return 1;
  const uint32_t words[3] = {rec.status, uint32_t(rec.group), uint32_t(rec.number)};
  long u = TreeUpdateWords(kTreeMsg, msgid, words, 0, 3);
  // Result 0 means the words were rewritten in place; only 3 goes on to check whether the id is
  // absent and add it, and any other result fails.
  if (u == 0) return 0;
  if (u != 3) return 1;
  TreeRecord r;
  if (TreeFind(kTreeMsg, msgid, r) != 0) return 1;  // present but not writable, or the search failed
  // A new id gets its whole record in one add.
  r = TreeRecord{};
  r.len = 16;
  r.SetWord(4, uint32_t(rec.group));
  r.SetWord(8, uint32_t(rec.number));
  r.SetWord(12, rec.servers);
  // The status goes in as TreeAdd's value, while the record carries group, number and servers.
  return TreeAdd(kTreeMsg, msgid, long(rec.status), r) == 0 ? 0 : 1;
}
