#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

#include "process/stall.h"
#include "util/files.h"

namespace gb {

namespace {

// The child's counters of bytes read and written and of processor ticks, as
// one text; empty once the process has gone.
std::string progressMark(pid_t pid) {
  auto io = readFile(fmt::format("/proc/{}/io", pid));
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!io || !stat) return {};
  std::string mark;
  std::istringstream lines(*io);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("rchar:") || line.starts_with("wchar:")) mark += line + ";";
  // utime and stime are fields 14 and 15, counted after the ")" that ends
  // the command name (which may itself hold blanks).
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  std::string f;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) mark += f + ";";
  return mark;
}

}  // namespace

StallWatch::StallWatch(pid_t pid, std::function<void()> onStall, std::chrono::milliseconds limit)
    : thread_([this, pid, onStall = std::move(onStall), limit](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any wake;
        std::string last = progressMark(pid);
        auto since = std::chrono::steady_clock::now();
        std::unique_lock lock(mu);
        while (!wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
          std::string now = progressMark(pid);
          if (now.empty()) return;  // ended
          if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - since >= limit) {
            stalled_ = true;
            onStall();
            return;
          }
        }
      }) {}

}  // namespace gb
