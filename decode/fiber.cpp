// Fiber: makecontext/swapcontext over a mapped stack with a guard page.
#include "decode/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// ORVALT_ASAN is set when either GCC's __SANITIZE_ADDRESS__ or clang's
// __has_feature(address_sanitizer) reports the address sanitizer; only then are the stack switches
// announced to it below.
#define ORVALT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVALT_ASAN 1
#endif
#endif
#ifdef ORVALT_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Asked of the system on each call; both the rounding of the stack size and the guard page use it.
size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

Fiber::Fiber(std::function<void()> body, size_t stack_size) : body_(std::move(body)) {
  const size_t page = PageSize();
  // The stack is rounded up to whole pages, and one more page is added for the guard. With
  // 4096-byte pages, the default 524288 gives 528384, and 5000 gives 8192 + 4096 = 12288.
  map_size_ = (stack_size + page - 1) / page * page + page;
  stack_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) {
    stack_ = nullptr;
    throw std::bad_alloc();
  }
  // An overflow of the stack faults at once instead of writing elsewhere.
  mprotect(stack_, page, PROT_NONE);
}

// Unmaps the whole mapping, guard page included.
Fiber::~Fiber() {
  // A body left suspended would leave the objects on its stack alive.
  assert(!started_ || done_);
  if (stack_) munmap(stack_, map_size_);
}

// makecontext passes only int-sized arguments, so Resume splits the Fiber pointer into two
// unsigned halves and they are joined again here.
void Fiber::Entry(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
#ifdef ORVALT_ASAN
  // This is the first arrival on the fiber's stack: it completes the switch begun in SwitchIn and
  // records the caller's stack bounds for the switches back.
  __sanitizer_finish_switch_fiber(nullptr, &f->caller_bottom_, &f->caller_size_);
#endif
  // An exception cannot unwind across the context switch, so it is caught here and stored; Resume
  // rethrows it on the caller's stack.
  try {
    f->body_();
  } catch (...) {
    f->error_ = std::current_exception();
  }
  // Set before switching back, so the Resume that returns from here reports false.
  f->done_ = true;
#ifdef ORVALT_ASAN
  // The null fake-stack argument tells the sanitizer that this stack is being left for good.
  __sanitizer_start_switch_fiber(nullptr, f->caller_bottom_, f->caller_size_);
#endif
  // uc_link is null, so returning from Entry would end the thread; this final swap hands control
  // back to the caller instead.
  swapcontext(&f->self_, &f->caller_);  // never resumed
}

void Fiber::SwitchIn() {
  running_ = true;
#ifdef ORVALT_ASAN
  const size_t page = PageSize();
  // The bounds given to the sanitizer match uc_stack: the mapping above the guard page.
  __sanitizer_start_switch_fiber(&fake_stack_, static_cast<char*>(stack_) + page, map_size_ - page);
#endif
  // caller_ is saved anew on each Resume, so a Yield always returns to the most recent Resume.
  swapcontext(&caller_, &self_);
#ifdef ORVALT_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr);
#endif
  running_ = false;
}

void Fiber::SwitchOut() {
#ifdef ORVALT_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, caller_bottom_, caller_size_);
#endif
  swapcontext(&self_, &caller_);
#ifdef ORVALT_ASAN
  // The caller's bounds are refreshed because the next Resume may run at a different stack depth.
  __sanitizer_finish_switch_fiber(fake, &caller_bottom_, &caller_size_);
#endif
}

bool Fiber::Resume() {
  assert(!running_);
  if (done_) return false;
  if (!started_) {
    started_ = true;
    // getcontext must fill self_ before makecontext can change it. The context is built only on
    // the first Resume.
    getcontext(&self_);
    const size_t page = PageSize();
    self_.uc_stack.ss_sp = static_cast<char*>(stack_) + page;
    self_.uc_stack.ss_size = map_size_ - page;
    self_.uc_link = nullptr;
    const auto p = reinterpret_cast<uintptr_t>(this);
    // For example, a pointer of 0x00007f1234567890 goes as hi 0x7f12 and lo 0x34567890.
    makecontext(&self_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p & 0xFFFFFFFFu));
  }
  SwitchIn();
  // The exchange clears error_, so the exception is thrown only once; done_ is already true, so a
  // later Resume returns false.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return !done_;
}

void Fiber::Yield() {
  assert(running_);
  SwitchOut();
}
