// A function run on a stack of its own and switched to and from on the one
// thread: lets the decoder, written as a reader of lines, take its input in
// blocks as they come (it waits for the next block where it would read).
#pragma once
#include <ucontext.h>

#include <cstddef>
#include <exception>
#include <functional>

class Fiber {
 public:
  explicit Fiber(std::function<void()> body, size_t stack_size = 512 * 1024);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body until it yields or returns (an exception it throws comes
  // out here). False once the body has returned.
  bool Resume();
  // From inside the body: back to where Resume was called.
  void Yield();
  bool Done() const { return done_; }

 private:
  static void Entry(unsigned hi, unsigned lo);
  void SwitchIn();
  void SwitchOut();

  std::function<void()> body_;
  void* stack_ = nullptr;  // mapping, with a guard page at its low end
  size_t map_size_ = 0;
  ucontext_t self_{}, caller_{};
  bool started_ = false, done_ = false, running_ = false;
  std::exception_ptr error_;
  // The address sanitizer is told of every switch (unused without it).
  void* fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  size_t caller_size_ = 0;
};
