// Bags: the one writer and reader of the "#! rnews" batch format.
#include "upstream/bodies/bag_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"

namespace {

constexpr long kBagMax = 1048576;  // a bag this large is not extended
constexpr size_t kLineMax = 1024;  // of a line that is no record, the part kept
constexpr size_t kBlock = 1 << 16;

// Undoes the dot-stuffing of the stored form block by block: a line that
// begins with ".." loses its first dot.
class Unstuffer {
 public:
  void Feed(std::string_view in, std::string& out) {
    for (char c : in) {
      if (dot_) {
        dot_ = false;
        out += '.';
        if (c == '.') continue;
      } else if (bol_ && c == '.') {
        dot_ = true;
        bol_ = false;
        continue;
      }
      out += c;
      bol_ = c == '\n';
    }
  }
  void Finish(std::string& out) {
    if (dot_) out += '.';
    dot_ = false;
  }

 private:
  bool bol_ = true, dot_ = false;
};

// The stored form of an article, handed out block by block (twice: once to
// measure the record, once to write it).
class Source {
 public:
  virtual ~Source() = default;
  // Calls `each` with every block from the start; false when it cannot be read.
  virtual bool Blocks(const std::function<bool(std::string_view)>& each) = 0;
};

class TextSource : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  bool Blocks(const std::function<bool(std::string_view)>& each) override {
    for (size_t at = 0; at < text_.size(); at += kBlock)
      if (!each(text_.substr(at, kBlock))) return false;
    return true;
  }

 private:
  std::string_view text_;
};

class FileSource : public Source {
 public:
  explicit FileSource(const std::string& path) : path_(path) {}
  bool Blocks(const std::function<bool(std::string_view)>& each) override {
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) return false;
    std::vector<char> buf(kBlock);
    bool ok = true;
    for (size_t n; ok && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) ok = each({buf.data(), n});
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
  }

 private:
  std::string path_;
};

// The article's size in the bag, or -1 when it cannot be read.
long long BagSize(Source& src) {
  Unstuffer u;
  std::string out;
  long long size = 0;
  bool ok = src.Blocks([&](std::string_view block) {
    out.clear();
    u.Feed(block, out);
    size += static_cast<long long>(out.size());
    return true;
  });
  out.clear();
  u.Finish(out);
  return ok ? size + static_cast<long long>(out.size()) : -1;
}

int AppendRecord(Source& src, const std::string& group) {
  const long long size = BagSize(src);
  if (size < 0) return -3;
  std::string dir = plat::DirPath(plat::Dir::Bag);
  if (bag_per_group) {
    if (!GroupNameSafe(group)) return -2;
    dir = plat::JoinPath(dir, group);
  }
  plat::MakeDirs(dir);
  const std::string counter_dir = bag_per_group ? dir : plat::DirPath(plat::Dir::Data);
  long nr = CreateNumber(counter_dir, "!bagctr.dat", 1, 0);
  char name[32];
  std::snprintf(name, sizeof name, "an%06ld.bag", nr);
  std::string path = plat::JoinPath(dir, name);
  int fd = -1;
  if (nr > 0 && plat::FileExists(path) && plat::FileSize(path) <= kBagMax) {
    print("Extend old Bag-File(%s): Size: %ld KBytes\r\n", path.c_str(), long(plat::FileSize(path) / 1024));
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) print("Could not extend the old bag-file (%s). Create a new one.\r\n", path.c_str());
  }
  if (fd < 0) {
    nr = CreateNumber(counter_dir, "!bagctr.dat", 0, 0);
    if (nr < 0) {
      eprint("CopyToBag(): Cannot create bag-number! \r\n");
      return -1;
    }
    std::snprintf(name, sizeof name, "an%06ld.bag", nr);
    path = plat::JoinPath(dir, name);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      eprint("CopyToBag(): Cannot create the bagfile: [%s]\r\n", path.c_str());
      return -2;
    }
  }
  // A header line, then the article; the bag is ours alone (one thread), so
  // the end does not move.
  const off_t start = lseek(fd, 0, SEEK_END);
  Unstuffer u;
  std::string out;
  long long written = 0;
  auto put = [&]() {
    written += static_cast<long long>(out.size());
    bool sent = plat::WriteAll(fd, out);
    out.clear();
    return sent;
  };
  bool ok = plat::WriteAll(fd, "#! rnews " + std::to_string(size) + "\n") && src.Blocks([&](std::string_view block) {
    u.Feed(block, out);
    return put();
  });
  u.Finish(out);
  // A file that changed between the two readings would spoil the record.
  ok = ok && put() && written == size;
  if (!ok) {
    // Half an article would spoil every later one in the bag.
    if (ftruncate(fd, start) != 0) eprint("CopyToBag(): bag-file (%s) could not be cut back.\r\n", path.c_str());
    close(fd);
    eprint("CopyToBag(): Error in writing bag-file.\r\n");
    return -5;
  }
  close(fd);
  return 0;
}

}  // namespace

int AppendToBag(std::string_view article, const std::string& group) {
  TextSource src(article);
  return AppendRecord(src, group);
}

int CopyToBag(const std::string& file, const std::string& group) {
  FileSource src(file);
  int rc = AppendRecord(src, group);
  if (rc == -3) eprint("CopyToBag() Cannot re-open the message-file [%s]\r\n", file.c_str());
  return rc;
}

BagRecord NextBagRecord(FILE* bag) {
  for (;;) {
    BagRecord r;
    int c;
    while ((c = std::fgetc(bag)) != EOF && c != '\n')
      if (r.line.size() < kLineMax) r.line += char(c);
    if (c == EOF && r.line.empty()) return r;
    if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
    if (r.line.compare(0, 8, "#! rhead") == 0) continue;
    if (r.line.compare(0, 6, "#! eof") == 0) return r;
    if (r.line.compare(0, 9, "#! rnews ") != 0) {
      r.kind = BagRecord::kOther;
      return r;
    }
    r.kind = BagRecord::kArticle;
    r.length = std::strtoll(r.line.c_str() + 9, nullptr, 10);
    r.line.clear();
    return r;
  }
}
