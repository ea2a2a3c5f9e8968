// Bags: the one writer and reader of the "#! rnews" batch format.
#include "upstream/bodies/bag_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/groups.h"

namespace {

constexpr long kBagMax = 1048576;  // a bag this large is not extended
constexpr size_t kLineMax = 1024;  // of a line that is no record, the part kept

}  // namespace

int AppendToBag(std::string_view article, const std::string& group) {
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
  // A header line, then the article as it is; the bag is ours alone (one
  // thread), so the end does not move.
  const off_t start = lseek(fd, 0, SEEK_END);
  const std::string head = "#! rnews " + std::to_string(article.size()) + "\n";
  if (!plat::WriteAll(fd, head) || !plat::WriteAll(fd, article)) {
    // Half an article would spoil every later one in the bag.
    if (ftruncate(fd, start) != 0) eprint("CopyToBag(): bag-file (%s) could not be cut back.\r\n", path.c_str());
    close(fd);
    eprint("CopyToBag(): Error in writing bag-file.\r\n");
    return -5;
  }
  close(fd);
  return 0;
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
