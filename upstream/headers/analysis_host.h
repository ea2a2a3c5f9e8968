// Pieces the overview and scan analyses share: reading their files line by
// line, moving a file aside, and the host and connection a file came from.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Reads a file line by line (any length), without line ends.
class LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    Close();
    std::free(buf_);
  }
  bool Open(const std::string& path);
  void Close();
  // The next line; false at the end of the file.
  bool Next(std::string_view& line);
  // Bytes read so far.
  long long Position() const { return pos_; }

 private:
  FILE* f_ = nullptr;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  long long pos_ = 0;
};

// Moves `path` to `path` + `suffix` (numbered when that exists): the new
// name, or "" (logged) when it could not be moved.
std::string MoveAside(const std::string& path, const char* suffix);

// The configured host called `name` (case-insensitive), 0 when none.
int HostNumberByName(std::string_view name);
// The slot of host n's upstream connection (action order or download), 0
// when it has none.
int HostConnection(int n);
// What a finished overview file means for its host: the orders written
// start its body run or the connection is let go.
void XoverHostFollowUp(const std::string& host, long orders);
