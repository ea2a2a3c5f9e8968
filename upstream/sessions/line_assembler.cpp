#include "upstream/sessions/line_assembler.h"

#include <cstring>

void LineAssembler::Clear() {
  buf_.clear();
  pos_ = 0;
  continuing_ = false;
}

void LineAssembler::Compact() {
  // Taken bytes are dropped once they are the larger part, so feeding stays linear.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void LineAssembler::Feed(std::string_view bytes) {
  Compact();
  buf_.append(bytes);
}

bool LineAssembler::Line(std::string& out) {
  size_t lf = buf_.find('\n', pos_);
  if (lf == std::string::npos) return false;
  size_t end = lf;
  if (end > pos_ && buf_[end - 1] == '\r') --end;
  out.assign(buf_, pos_, end - pos_);
  pos_ = lf + 1;
  continuing_ = false;
  return true;
}

LineAssembler::Piece LineAssembler::Data(std::string& out, bool& continued) {
  continued = continuing_;
  if (Line(out)) return Piece::Line;
  size_t held = Held();
  if (held <= kLongLine) return Piece::None;
  // A CR at the end may be the first half of the line end: keep it back.
  size_t take = buf_[buf_.size() - 1] == '\r' ? held - 1 : held;
  out.assign(buf_, pos_, take);
  pos_ += take;
  continuing_ = true;
  return Piece::Partial;
}

std::string LineAssembler::TakeAll() {
  std::string out = buf_.substr(pos_);
  Clear();
  return out;
}

std::string_view LineAssembler::DataBlock(bool& ended) {
  ended = false;
  if (continuing_) return {};
  const char* data = buf_.data();
  const size_t size = buf_.size(), start = pos_;
  size_t p = pos_;
  while (p < size) {
    if (data[p] == '.' &&
        ((p + 1 < size && data[p + 1] == '\n') || (p + 2 < size && data[p + 1] == '\r' && data[p + 2] == '\n'))) {
      ended = true;
      pos_ = p + (data[p + 1] == '\n' ? 2 : 3);
      return std::string_view(data + start, p - start);
    }
    const void* lf = std::memchr(data + p, '\n', size - p);
    if (!lf) break;
    size_t at = size_t(static_cast<const char*>(lf) - data);
    if (at == p || data[at - 1] != '\r') break;  // a bare LF: the line goes through Data
    p = at + 1;
  }
  pos_ = p;
  return std::string_view(data + start, p - start);
}
