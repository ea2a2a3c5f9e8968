// Tracked memory blocks and files.
//
// Files: a table of 100 entries (1..100; 0 unused) holding each open stream
// and a copy of its name. Memory: a count of live blocks and a record of each
// block's size. A pointer that is not recorded is reported and left alone:
// freeing it could be a double free.
#include "core/tracked.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/log.h"
#include "core/settings.h"

long malsum = 0;
long malzero = 0;
int c_anz = 0;
int open_files = 0;

namespace {

constexpr int kMaxFiles = 100;

struct FileEntry {
  FILE* handle = nullptr;
  std::string name;
};
FileEntry files[kMaxFiles + 1];

// Live blocks and their sizes. Every block is recorded (not only with the
// memory trace on), so a free of an unknown pointer is always caught.
std::unordered_map<void*, long> live_blocks;

void Record(void* p, long len) {
  live_blocks[p] = len;
  if (mDsp) print("cmalloc(%ld) -> $%08lx [%ld]\r\n", len, (unsigned long)(uintptr_t)p, malsum);
}

bool Forget(void* p) { return live_blocks.erase(p) == 1; }

}  // namespace

void InitFiles() {
  for (auto& f : files) f = FileEntry{};
  c_anz = 0;
}

void InitMemory() {
  malsum = 0;
  live_blocks.clear();
}

void* cmalloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  ++malsum;
  Record(p, long(size));
  return p;
}

char* cstrdup(const char* text) {
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) return nullptr;
  std::memcpy(p, text, n + 1);
  ++malsum;
  Record(p, long(n));
  return p;
}

void cfree(void* block) { free2(block, nullptr); }

void free2(void* block, const char* caller) {
  if (!block) {
    eprint("cfree(NULL) !\r\n");
    if (caller) eprint("cfree(%s): Argument is NULL\r\n", caller);
    return;
  }
  if (!Forget(block)) {
    eprint("cfree($%08lx): Undefined pointer !\r\n", (unsigned long)(uintptr_t)block);
    eprint("cfree(%s): Undefined pointer ($%08lx)\r\n", caller ? caller : "?", (unsigned long)(uintptr_t)block);
    // Not freed: an unknown pointer is most likely freed already.
    return;
  }
  std::free(block);
  --malsum;
}

FILE* copen2(FILE* stream, const char* name) {
  if (!stream) return nullptr;
  for (int i = 1; i <= kMaxFiles; ++i) {
    if (files[i].handle) continue;
    files[i].handle = stream;
    files[i].name = name;
    if (i > c_anz) c_anz = i;
    if (faDsp) print(" handle# %d of %d [%p] ", i, c_anz, (void*)stream);
    return stream;
  }
  eprint("\r\n copen2(%s) NO FREE HANDLES ! ", name);
  return stream;
}

FILE* copen(const char* name, const char* mode) {
  if (faDsp) print("\r\n copen(%s,%s) ", name, mode);
  FILE* f = std::fopen(name, mode);
  if (!f) {
    if (faDsp) print("copen failed (errno: %d) (%s)[%s]\r\n", errno, name, mode);
    return nullptr;
  }
  for (int i = 1; i <= kMaxFiles; ++i) {
    if (files[i].handle) continue;
    files[i].handle = f;
    files[i].name = name;
    if (i > c_anz) c_anz = i;
    if (faDsp) {
      print(" handle# %d of %d [%p] ", i, c_anz, (void*)f);
      cshow();
    }
    return f;
  }
  eprint("\r\n copen(%s,%s): NO FREE HANDLES! (more than 100 files open)", name, mode);
  return f;
}

int cclose(FILE* stream) {
  if (!stream) {
    eprint("\r\n cclose with NULL-Argument !!! (skipped) ");
    return -1;
  }
  if (faDsp) print("\r\n cclose(%p) ", (void*)stream);
  for (int i = 1; i <= c_anz && i <= kMaxFiles; ++i) {
    if (files[i].handle != stream) continue;
    if (faDsp) print("->(%s) ", files[i].name.c_str());
    int r = std::fclose(stream);
    if (r != 0) eprint("\r\n cclose(): Error in fclose: %d ", errno);
    files[i] = FileEntry{};
    if (i == c_anz) --c_anz;
    if (faDsp) cshow();
    return r;
  }
  eprint("\r\n cclose: File not found! Handle: [%p]", (void*)stream);
  cshow();
  return std::fclose(stream);
}

void cshow() {
  for (int i = 1; i <= c_anz && i <= kMaxFiles; ++i)
    if (files[i].handle) print(" use(%s).", files[i].name.c_str());
}

int TrackedFileCount() {
  int n = 0;
  for (int i = 1; i <= kMaxFiles; ++i) n += files[i].handle != nullptr;
  return n;
}
