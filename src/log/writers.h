// Writers that turn a child process's error output into log lines and keep
// its tail for error messages. Each belongs to one child and is written by
// one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace gb {

// Keeps only the last 4096 bytes ever written to it.
class LimitedBuf {
 public:
  static constexpr size_t kLimit = 4096;
  void write(std::string_view chunk);
  const std::string& text() const { return b_; }

 private:
  std::string b_;
};

// Logs each complete line (ended by a carriage return or a line feed),
// trimmed, skipping blank ones; an unfinished line waits for the next chunk.
class LineLogger {
 public:
  explicit LineLogger(std::string kind) : kind_(std::move(kind)) {}
  void write(std::string_view chunk);
  // The last 4096 bytes received.
  const std::string& text() const { return keep_.text(); }

 private:
  std::string kind_;
  std::string buf_;
  LimitedBuf keep_;
};

}  // namespace gb
