// Joins the bytes of an upstream connection into lines. Every state reads
// through it, so a status line and what follows it in the same read are both
// used, a line split across reads is joined, and nothing is dropped between
// one state and the next.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

class LineAssembler {
 public:
  // Pieces longer than this without a line end are handed out at once while
  // receiving multi-line data, so one endless line cannot grow the buffer.
  static constexpr size_t kLongLine = 1024;

  void Clear();
  void Feed(std::string_view bytes);
  // The next complete line without its LF and the CR before it; false when
  // no complete line is held.
  bool Line(std::string& out);

  enum class Piece { None, Line, Partial };
  // For multi-line data: a complete line, or (when more than kLongLine bytes
  // without LF are held) a Partial piece of a line whose rest comes later.
  // `continued` tells that the piece continues a line given out as Partial,
  // so it is neither a terminator nor a header line.
  Piece Data(std::string& out, bool& continued);

  // For the body of an article: the complete lines held, in wire form (each
  // ending in CR LF), as one view into the buffer that stays valid until the
  // next Feed. Stops before a line ending in a bare LF (Data gives it with
  // its end made whole) and at the terminator, which is taken: `ended`.
  // Nothing while a Partial line is being continued.
  std::string_view DataBlock(bool& ended);

  // A data line that ends the transfer (a lone dot; ".." is a stuffed line).
  static bool IsTerminator(std::string_view line) { return line == "."; }

  size_t Held() const { return buf_.size() - pos_; }
  // Takes every byte held (line ends included), leaving the assembler empty.
  std::string TakeAll();

 private:
  void Compact();
  std::string buf_;
  size_t pos_ = 0;
  bool continuing_ = false;
};
