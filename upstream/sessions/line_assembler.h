// Joins the bytes of an upstream connection into lines. Every state reads
// through it, so a status line and what follows it in the same read are both
// used, a line split across reads is joined, and nothing is dropped between
// one state and the next. Each byte is scanned for a line end once, however
// the line arrives, and no line is held beyond its limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class LineAssembler {
 public:
  // Pieces longer than this without a line end are handed out at once while
  // receiving multi-line data, so one endless line cannot grow the buffer.
  static constexpr size_t kLongLine = 1024;
  // The longest status line a provider may send (greetings, replies).
  static constexpr size_t kReplyMax = 4096;
  // The longest line of a multi-line listing read whole (an overview or
  // group list line); documented with the upstream limits in docs/hosts.md.
  static constexpr size_t kListLineMax = 256 * 1024;

  void Clear();
  void Feed(std::string_view bytes);

  enum class Got { None, Line, TooLong };
  // The next complete line without its LF and the CR before it (Line); None
  // when no complete line is held. A line longer than `limit` is dropped
  // whole: TooLong is given once, when it is found, and the bytes up to its
  // end are discarded as they come, so they are never held.
  Got Line(std::string& out, size_t limit = kReplyMax);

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
  // Grows with every line, piece or block taken: what the connection's
  // time-outs count as progress.
  uint64_t Progress() const { return progress_; }

 private:
  void Compact();
  // The first LF at or after pos_, scanning only bytes not scanned before.
  size_t FindLf();
  void Take(size_t lf, std::string& out);
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // no LF in [pos_, scanned_)
  bool continuing_ = false;
  bool dropping_ = false;  // inside a line past its limit
  uint64_t progress_ = 0;
};
