// The table of tree slots, and opening, creating and closing tree files in
// them. A file is open once:
// a slot naming a file that another slot has open (same device and inode)
// shares that instance.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "store/tree.h"
#include "store/tree_format.h"
#include "store/tree_slots.h"

using tree::kBlock;
using tree::Put32;
using tree::Tree;
using tree::TreeFile;

namespace {

// The slots; each holds a shared_ptr to its file, so one TreeFile stays open until the last slot
// naming it lets go.
Tree table[kTreeSlots];

// Scans every slot for an open file with this device and inode; returns that shared instance, or
// nullptr.
std::shared_ptr<TreeFile> FindShared(dev_t dev, ino_t ino) {
  for (auto& t : table)
    if (t.file && t.file->dev == dev && t.file->ino == ino) return t.file;
  return nullptr;
}

// Puts `file` (or nothing) into slot `nr` with a fresh search state.
void SetFile(Tree& t, int nr, std::shared_ptr<TreeFile> file) {
  // Resetting the whole Tree drops the old search path, miss state and cur_blk, which may point
  // into the previous file's blocks.
  t = Tree{};
  t.nr = nr;
  t.file = std::move(file);
}

}  // namespace

Tree* tree::Slot(int nr) {
  if (nr < 0 || nr >= kTreeSlots) return nullptr;
  return &table[nr];
}

void tree::Fatal(int slot, int code, const char* text) {
  eprint("\r\nTree (tree#%d): Fatal Error: %d [%s]\r\n", slot, code, text);
}

void TreeInit() {
  stricmp_init();
  tree_tm = 0;
}

long TreeOpen(int slot, const std::string& name) {
  Tree* t = tree::Slot(slot);
  if (!t) return -1;
  if (t->file) TreeClose(slot);
  // No O_CREAT: a missing file fails here; TreeNew2 creates files.
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    tree::Fatal(slot, 1300, "Cant open tree");
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    tree::Fatal(slot, 1300, "Cant open tree");
    return -1;
  }
  // The instance already open keeps its root copy, cache and held writes, so the new descriptor is
  // closed and nothing is read again.
  if (auto shared = FindShared(st.st_dev, st.st_ino)) {
    ::close(fd);
    SetFile(*t, slot, std::move(shared));
    return 0;
  }
  // Stat again after playback, because playing back the undo file may change the length that end
  // and size come from.
  if (!tree::PlayBackUndo(fd, name) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    tree::Fatal(slot, 1300, "Cant open tree");
    return -1;
  }
  auto f = std::make_shared<TreeFile>();
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->path = name;
  // Rounds up to a whole block: a length of 2050 gives end 3072, so a partial tail block is never
  // appended to.
  f->end = (int64_t(st.st_size) + kBlock - 1) / kBlock * kBlock;
  f->size = int64_t(st.st_size);
  // A failed Map only leaves pread/pwrite; this is logged only when mapping was wanted and tree_tm
  // is set.
  if (!f->Map() && tree::MappingOn() && tree_tm)
    print("TreeOpen(%s): not mapped, using pread/pwrite\r\n", name.c_str());
  uint8_t h[tree::kHeader];
  if (::pread(fd, h, sizeof h, 0) != ssize_t(sizeof h)) {
    tree::Fatal(slot, 1304, "Cant read header");
    return -1;
  }
  tree::Header hd;
  const char* why = "";
  if (!tree::ParseHeader(h, hd, why)) {
    eprint("TreeOpen(%s): %s\r\n", name.c_str(), why);
    tree::Fatal(slot, 1304, "Cant read header");
    return -1;
  }
  // Another block size is only logged; every block is still handled as 1024 bytes.
  if (hd.blklen != uint32_t(kBlock))
    eprint("TreeOpen(%s): block size %lu, using 1024\r\n", name.c_str(), long(hd.blklen));
  f->rootptr = hd.root;
  f->infolen = hd.infolen;
  // A fresh tree has root 1024 and end 2048; 1024 + 1024 <= 2048, so ChildOk passes and the zero
  // root is read.
  if (!tree::ChildOk(hd.root, f->end) || !f->ReadBlock(hd.root, f->root)) {
    tree::Fatal(slot, 1304, "Cant read root");
    return -1;
  }
  SetFile(*t, slot, std::move(f));
  return 0;
}

long TreeNew(int slot, const std::string& name) { return TreeNew2(slot, name, 4); }

long TreeNew2(int slot, const std::string& name, int infolen) {
  if (!tree::Slot(slot)) return -2;
  // With kMaxEntry 258, info lengths 4 to 253 are accepted.
  if (infolen < tree::kMinInfo || infolen > tree::kMaxInfo) {
    eprint("TreeNew1(%s): info length %d not possible\r\n", name.c_str(), infolen);
    return -2;
  }
  // Truncating a file that a slot has open would pull it from under it.
  struct stat st;
  // When stat fails, e.g. the file does not exist yet, there is nothing open to guard.
  if (::stat(name.c_str(), &st) == 0 && FindShared(st.st_dev, st.st_ino)) {
    eprint("TreeNew1(%s): the tree is open\r\n", name.c_str());
    tree::Fatal(slot, 1300, "Cant create tree");
    return -2;
  }
  // An undo file of an earlier tree by this name must not touch the new one.
  if (::unlink(tree::UndoPath(name).c_str()) != 0 && errno != ENOENT) {
    tree::Fatal(slot, 1300, "Cant create tree");
    return -2;
  }
  // O_TRUNC empties an existing tree of this name.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    tree::Fatal(slot, 1300, "Cant create tree");
    return -2;
  }
  uint8_t b[tree::kHeader] = {};
  // The root offset 1024 names the zero block written next; the info length is stored as given,
  // never as 0.
  Put32(b, tree::kHeader);
  Put32(b + 4, kBlock);
  Put32(b + 8, uint32_t(infolen));
  if (::pwrite(fd, b, sizeof b, 0) != ssize_t(sizeof b)) {
    ::close(fd);
    tree::Fatal(slot, 1302, "Cant write header");
    return -3;
  }
  // The same buffer, zeroed, is the empty root: used length 0.
  std::memset(b, 0, sizeof b);
  if (::pwrite(fd, b, kBlock, tree::kHeader) != kBlock) {
    ::close(fd);
    tree::Fatal(slot, 1302, "Cant write empty root");
    return -4;
  }
  if (::close(fd) != 0) {
    tree::Fatal(slot, 1303, "Cant close new tree");
    return -5;
  }
  // TreeOpen gives the new file the same setup as an existing one; 0, or -1 on failure.
  return TreeOpen(slot, name);
}

long TreeOpenOrNew(int slot, const std::string& name, int infolen, bool* created) {
  struct stat st;
  // Only ENOENT counts as missing; any other stat error goes to TreeOpen, which then reports it.
  bool missing = ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
  if (created) *created = missing;
  return missing ? TreeNew2(slot, name, infolen) : TreeOpen(slot, name);
}

long TreeClose(int slot) {
  Tree* t = tree::Slot(slot);
  if (!t || !t->file) {
    eprint("! TreeClose(): Tree was not open: (tree-#%d)(%p)\n", slot, static_cast<void*>(nullptr));
    return 2;
  }
  // The copy keeps the instance alive after the slot is cleared; a count above 1 means another
  // slot still holds it.
  std::shared_ptr<TreeFile> f = t->file;
  SetFile(*t, slot, nullptr);
  if (f.use_count() > 1) return 0;  // still open in another slot
  // Held writes are committed before the descriptor closes. Results: 1 for a failed commit or
  // close, 2 for a slot not open, 0 otherwise.
  bool committed = f->Commit();
  int err = f->Close();
  if (!committed && err == 0) return 1;
  if (err != 0) {
    eprint("! TreeClose(): error in fclose: %d (tree-#%d)(%p)\n", err, slot, static_cast<void*>(f.get()));
    tree::Fatal(slot, 1301, "Cant close tree");
    return 1;
  }
  return 0;
}

bool TreeIsOpen(int slot) { return tree::FileOf(slot) != nullptr; }

int TreeInfoLen(int slot) {
  TreeFile* f = tree::FileOf(slot);
  return f ? f->infolen : 0;
}

int TreeMaxKey(int slot) {
  TreeFile* f = tree::FileOf(slot);
  // Info length 4 gives 258 - 5 - 4 = 249 key bytes; 0 when the slot is closed.
  return f ? tree::MaxKeyLen(f->infolen) : 0;
}
