/*
 * Runs one thread per watched child that compares its progress mark every 250 ms. If the mark
 * stays unchanged for `limit`, the thread sets the stalled flag and calls `onStall` once. It also
 * stops when the mark comes back empty.
 */
#include "process/stall.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace gb {

StallWatch::StallWatch(pid_t pid, std::function<void()> onStall, std::chrono::milliseconds limit)
    : thread_([this, pid, onStall = std::move(onStall), limit](std::stop_token stop) {
        ProgressProbe probe(pid);
        std::mutex mu;
        std::condition_variable_any wake;
        std::string last = probe.mark();
        auto since = std::chrono::steady_clock::now();
        std::unique_lock lock(mu);
        while (!wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
          std::string now = probe.mark();
          if (now.empty()) return;  // ended
          if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - since >= limit) {
            // Set before `onStall` runs, so `stalled()` already reads true from inside the
            // callback.
            stalled_ = true;
            onStall();
            return;
          }
        }
      }) {}

}  // namespace gb
