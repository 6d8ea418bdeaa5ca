// The activity log: the program's one report channel, kept in memory and
// shown by the page. Thread-safe; every call's lines are numbered
// consecutively and never interleave with another call's.
//
// Lock order: callers may hold the job lock while logging; the log lock is
// always taken after it and nothing else is locked while it is held.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread_safety.h"

namespace gb {

struct LogLine {
  int64_t n = 0;     // sequence number, 1 for the first line of the process
  int64_t t = 0;     // milliseconds since the epoch
  std::string kind;  // "step", "info", "ok", "warn", "err", "cmd", "ff"
  std::string text;  // one physical line without line ends
};

class ActivityLog {
 public:
  static constexpr size_t kKeep = 3000;  // lines kept in memory
  static constexpr size_t kSend = 1000;  // lines sent per request

  // Splits `text` into lines (trailing line feeds dropped, carriage returns
  // at line ends removed) and appends them.
  void add(std::string_view kind, std::string_view text) EXCLUDES(mu_);

  struct Slice {
    std::vector<LogLine> lines;  // newest kSend lines numbered above `since`
    int64_t last = 0;            // number of the last line added
  };
  Slice since(int64_t n) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<LogLine> lines_ GUARDED_BY(mu_);
  int64_t seq_ GUARDED_BY(mu_) = 0;
};

// The process-wide log.
ActivityLog& activityLog();

// Logs `text` as it stands (braces and percent signs are not interpreted).
inline void logf(std::string_view kind, std::string_view text) { activityLog().add(kind, text); }

template <class... Args>
requires(sizeof...(Args) > 0) void logf(std::string_view kind, fmt::format_string<Args...> f,
                                        Args&&... args) {
  activityLog().add(kind, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace gb
