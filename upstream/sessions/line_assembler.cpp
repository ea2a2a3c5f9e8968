#include "upstream/sessions/line_assembler.h"

#include <algorithm>
#include <cstring>

void LineAssembler::Clear() {
  buf_.clear();
  pos_ = scanned_ = 0;
  continuing_ = dropping_ = false;
}

void LineAssembler::Compact() {
  // Taken bytes are dropped once they are the larger part, so feeding stays linear.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
    pos_ = 0;
  }
}

void LineAssembler::Feed(std::string_view bytes) {
  if (dropping_) {
    // The rest of an over-long line is discarded as it comes.
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (!lf) return;
    dropping_ = false;
    bytes.remove_prefix(size_t(static_cast<const char*>(lf) - bytes.data()) + 1);
  }
  Compact();
  buf_.append(bytes);
}

size_t LineAssembler::FindLf() {
  scanned_ = std::max(scanned_, pos_);
  const void* lf = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_);
  if (!lf) {
    scanned_ = buf_.size();
    return std::string::npos;
  }
  return size_t(static_cast<const char*>(lf) - buf_.data());
}

void LineAssembler::Take(size_t lf, std::string& out) {
  size_t end = lf;
  if (end > pos_ && buf_[end - 1] == '\r') --end;
  out.assign(buf_, pos_, end - pos_);
  pos_ = scanned_ = lf + 1;
  continuing_ = false;
  ++progress_;
}

LineAssembler::Got LineAssembler::Line(std::string& out, size_t limit) {
  size_t lf = FindLf();
  if (lf == std::string::npos) {
    if (Held() <= limit + 1) return Got::None;  // room for the CR of the line end
    // Everything held belongs to the over-long line: drop it now and the
    // rest as it arrives.
    buf_.clear();
    pos_ = scanned_ = 0;
    dropping_ = true;
    continuing_ = false;
    return Got::TooLong;
  }
  const size_t length = lf - pos_ - (lf > pos_ && buf_[lf - 1] == '\r' ? 1 : 0);
  if (length > limit) {
    pos_ = scanned_ = lf + 1;
    continuing_ = false;
    return Got::TooLong;
  }
  Take(lf, out);
  return Got::Line;
}

LineAssembler::Piece LineAssembler::Data(std::string& out, bool& continued) {
  continued = continuing_;
  if (size_t lf = FindLf(); lf != std::string::npos) {
    Take(lf, out);
    return Piece::Line;
  }
  size_t held = Held();
  if (held <= kLongLine) return Piece::None;
  // A CR at the end may be the first half of the line end: keep it back.
  size_t take = buf_[buf_.size() - 1] == '\r' ? held - 1 : held;
  out.assign(buf_, pos_, take);
  pos_ += take;
  continuing_ = true;
  ++progress_;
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
      ++progress_;
      return std::string_view(data + start, p - start);
    }
    // Bytes already scanned hold no LF: the search starts after them.
    const size_t from = std::max(p, scanned_);
    const void* lf = std::memchr(data + from, '\n', size - from);
    if (!lf) {
      scanned_ = size;
      break;
    }
    size_t at = size_t(static_cast<const char*>(lf) - data);
    if (at == p || data[at - 1] != '\r') break;  // a bare LF: the line goes through Data
    p = at + 1;
  }
  if (p > pos_) ++progress_;
  pos_ = p;
  scanned_ = std::max(scanned_, pos_);
  return std::string_view(data + start, p - start);
}
