#include "store/article_door.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"
#include "core/tracked.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/article_files.h"
#include "store/article_record.h"
#include "store/base_data.h"
#include "store/groups.h"

StoredArticle::~StoredArticle() {
  if (file) cclose(file);
}

FILE* StoredArticle::Release() {
  FILE* f = file;
  file = nullptr;
  return f;
}

int OpenStoredArticle(std::string_view msgid, std::string_view group, StoredArticle& out) {
  if (out.file) cclose(out.Release());
  out.length = 0;
  BaseArticle a;
  int r = DataGetArticle(2, msgid, group, a);
  out.file = a.base_fp;
  if (r != 0 || !out.file) {
    if (out.file) cclose(out.Release());
    return r != 0 ? r : 1;
  }
  out.length = a.base_length;
  // Data files live in the base folder, article files in the groups'.
  out.in_base = a.base_fname.rfind(plat::DirPath(plat::Dir::Base), 0) == 0;
  return 0;
}

int OpenStoredArticleByNumber(std::string_view group, long number, StoredArticle& out, std::string& msgid) {
  if (out.file) cclose(out.Release());
  out.length = 0;
  out.in_base = false;
  if (ArticleIdOfNumber(group, number, msgid) == 0) {
    ArticleRecord rec;
    if (ArticleFind(msgid, rec) > 0 && (rec.status & kStBase) && !(rec.status & kStExpired) &&
        OpenStoredArticle(msgid, group, out) == 0)
      return 0;
  } else {
    msgid.clear();
  }
  long size = 0;
  out.file = OpenArticleFile(group, number, size);
  out.length = size;
  return out.file ? 0 : 1;
}

int ReadStoredArticle(std::string_view msgid, std::string_view group, size_t max, std::string& out) {
  out.clear();
  StoredArticle a;
  if (int r = OpenStoredArticle(msgid, group, a); r != 0) return r;
  size_t want = std::min(max, size_t(a.length));
  out.resize(want);
  out.resize(want ? std::fread(out.data(), 1, want, a.file) : 0);
  return out.size() == want ? 0 : -7;
}

namespace {

// Marks the data base record whose head line stands at `offset` of data
// file `file` deleted: its size line, the one after the head line, becomes
// "#! rdels", once it is seen to be a live one.
void RemoveBaseRecord(long file, long offset, const std::string& msgid) {
  std::string path = DataFilePath(file);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // The head line holds the overview line, at most a few kB.
  std::string head(1 << 16, '\0');
  ssize_t n = fd >= 0 ? ::pread(fd, head.data(), head.size(), offset) : -1;
  head.resize(n > 0 ? size_t(n) : 0);
  size_t nl = head.find('\n');
  bool ok = head.rfind("#! rhead ", 0) == 0 && nl != std::string::npos &&
            head.compare(nl + 1, 9, "#! rnews ") == 0 &&
            ::pwrite(fd, "#! rdels ", 9, off_t(offset) + off_t(nl) + 1) == 9;
  if (fd >= 0) ::close(fd);
  if (!ok) print("RemoveMessage(): record of %s not found in %s\r\n", msgid.c_str(), path.c_str());
}

// Moves article file `number` of `group` into the deleted folder (a free
// name there), or removes it when it cannot be moved.
void RemoveArticleFile(std::string_view group, long number) {
  std::string from = ArticleFilePath(group, number);
  std::string dir = plat::JoinPath(plat::PathIn(plat::Dir::Start, "deleted.ntx"), group);
  plat::MakeDirs(dir);
  std::string to = plat::JoinPath(dir, ArticleFileName(number));
  for (int i = 1; plat::FileExists(to) && i < 100; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%08ld(%02d).ntx", number, i);
    to = plat::JoinPath(dir, name);
  }
  if (int err = plat::MoveNoReplace(from, to)) {
    print("! Cannot move that message to deleted folder [code:%d] - trying delete. \r\n", err);
    plat::RemoveFile(from);
  }
  int g = GetGroupNumber(group);
  if (g > 0 && grp[g].grp_anz > 0) {
    --grp[g].grp_anz;
    grp[g].grp_dirty = 1;
  }
}

}  // namespace

int RemoveStoredArticle(std::string_view group, std::string_view msgid) {
  std::string id(msgid);
  ArticleRecord rec;
  if (ArticleFind(id, rec) != 1) {
    print("RemoveMessage(): Could not find msg in History. Message deleted anyway (%s).\r\n", id.c_str());
    return 1;
  }
  if (ArticleOnDisk(rec.status)) {
    if (rec.status & kStBase) {
      if (rec.group < 0 && rec.number <= 0) RemoveBaseRecord(-long(rec.group), -long(rec.number), id);
    } else if (rec.number > 0) {
      RemoveArticleFile(group, rec.number);
    }
  }
  rec.status |= kStExpired;
  if (ArticleWrite(id, rec) != 0)
    print("RemoveMessage(): Could not update History. Message deleted anyway (%s).\r\n", id.c_str());
  return 0;
}
