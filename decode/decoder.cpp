// The decoder fed in blocks, and the decodes of files and folders through it.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/pump.h"
#include "decode/autodecode.h"
#include "decode/decode_state.h"
#include "decode/fiber.h"
#include "decode/scan_input.h"
#include "platform/files.h"
#include "platform/paths.h"

// The scan runs on a fiber of its own; where the line reader wants more than
// was fed, it waits for the next Feed or for Finish.
class Decoder::Run final : public ReaderSource {
 public:
  Run(const DecodeInput& input, DecodeReport& report)
      : input_(input), fiber_([this, &report] { result_ = ScanInput(*this, input_, report); }) {
    assert(!busy);
    busy = true;
  }
  ~Run() { busy = false; }

  size_t Pull(char* dst, size_t room) override {
    size_t got = 0;
    for (;;) {
      const size_t k = std::min(room - got, pending_.size());
      if (k > 0) std::memcpy(dst + got, pending_.data(), k);  // an empty view may hold no pointer
      pending_.remove_prefix(k);
      got += k;
      if (got > 0 || ended_) return got;
      space_ = {dst + got, room - got};
      fiber_.Yield();
      got += std::exchange(committed_, 0);
    }
  }
  bool Feed(std::string_view block) {
    if (fiber_.Done()) return false;
    pending_ = block;
    space_ = {};
    fiber_.Resume();  // back when all of it is taken or the scan ended
    pending_ = {};
    return !fiber_.Done();
  }
  std::span<char> Space() {
    if (space_.empty() && !fiber_.Done()) fiber_.Resume();  // runs to its first read
    return fiber_.Done() ? std::span<char>() : space_;
  }
  bool Commit(size_t n) {
    if (fiber_.Done()) return false;
    assert(n <= space_.size());
    committed_ = n;
    space_ = {};
    fiber_.Resume();
    return !fiber_.Done();
  }
  int Finish() {
    ended_ = true;
    while (fiber_.Resume()) {
    }
    return result_;
  }

 private:
  static inline bool busy = false;  // the decoders' buffers serve one decode at a time
  DecodeInput input_;
  Fiber fiber_;
  std::string_view pending_;
  std::span<char> space_;  // where the reader waits for bytes
  size_t committed_ = 0;   // bytes written there by the caller
  bool ended_ = false;
  int result_ = 0;
};

Decoder::Decoder(const DecodeInput& input, DecodeReport& report) : run_(std::make_unique<Run>(input, report)) {}
Decoder::~Decoder() {
  // The scan must not stay suspended with objects alive on its stack; what
  // it throws here has nowhere to go.
  try {
    run_->Finish();
  } catch (...) {
  }
}
bool Decoder::Feed(std::string_view block) { return run_->Feed(block); }
std::span<char> Decoder::Space() { return run_->Space(); }
bool Decoder::Commit(size_t n) { return run_->Commit(n); }
int Decoder::Finish() { return run_->Finish(); }

int AutoDecodeFile(const char* path, FILE* file, const DecodeInput& input, DecodeReport& report) {
  FILE* in = file;
  DecodeInput whole = input;
  if (!in) {
    in = std::fopen(path, "rb");
    if (!in) {
      eprint("AutoDecode: Cannot open file(%s)\r\n", path);
      return 1;
    }
    whole.ad_length = plat::FileSize(path);
  }
  // Never read past the part of the file the reader may take.
  int64_t left = whole.ad_length < 0 ? 0x7FFFFFFF : std::min<int64_t>(whole.ad_length, 0x7FFFFFFF);
  whole.ad_length = left;
  Decoder decoder(whole, report);
  for (std::span<char> space; left > 0 && !(space = decoder.Space()).empty();) {
    const size_t n = std::fread(space.data(), 1, size_t(std::min<int64_t>(left, int64_t(space.size()))), in);
    if (n == 0) break;
    left -= int64_t(n);
    decoder.Commit(n);
  }
  const int result = decoder.Finish();
  if (!file) std::fclose(in);
  return result;
}

int AutoDecode(const std::string& src, const std::string& des, const std::string& don) {
  const std::string err = don + "-error";
  if (!plat::IsDirectory(src)) {
    print("\r\nAutoDecode(%s): Nothing todo!\r\n", plat::JoinPath(src, "*").c_str());
    return 0;
  }
  plat::MakeDirs(don);
  plat::MakeDirs(err);
  for (const std::string& name : plat::ScanDir(src, "*", plat::ScanKind::Files)) {
    const std::string path = plat::JoinPath(src, name);
    DecodeInput input;
    input.ad_desdir = des;
    DecodeReport report;
    int r = AutoDecodeFile(path.c_str(), nullptr, input, report);
    if (r != 0) return r;
    const std::string to = plat::JoinPath(report.ad_errflag ? err : don, name);
    if (plat::MoveNoReplace(path, to) != 0) eprint("AutoDecode: Cannot move (%s)->(%s)\r\n", path.c_str(), to.c_str());
    MessageTest();
  }
  return 0;
}
