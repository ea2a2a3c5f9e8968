#include "upstream/line_assembler.h"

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
