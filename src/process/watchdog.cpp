/*
 * Derives the no-progress and encode stall limits from environment settings and runs the Watchdog
 * timer thread. The thread waits for the deadline `last_ + limit_`, or polls every 250 ms when an
 * activity callback is given. Both `alive()` and a changed activity text move `last_` forward.
 * Reaching the deadline sets `fired_` and calls `onStall` once, outside the lock.
 */
#include "process/watchdog.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "util/text.h"

namespace gb {

std::chrono::milliseconds noProgressLimit() {
  // Static, so the environment is read on the first call only and later changes are ignored.
  static const auto limit =
      std::chrono::milliseconds(static_cast<int64_t>(envSeconds("VISTROPE_NO_PROGRESS_SECONDS", 30) * 1000));
  return limit;
}

std::string limitSeconds(std::chrono::milliseconds limit) {
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000);
}

// A negative count is treated as 0, so the limit never falls below the base.
std::chrono::milliseconds stallLimit(int64_t pixels) {
  const double base = envSeconds("VISTROPE_STALL_SECONDS", 60);
  // One more base period for every 3 megapixels of frame: 13408 × 80 gets
  // about 82 s, 7680 × 1080 about 226 s.
  const double seconds = base * (1 + static_cast<double>(std::max<int64_t>(pixels, 0)) / 3e6);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> onStall,
                   std::function<std::string()> activity)
    : limit_(limit), onStall_(std::move(onStall)), activity_(std::move(activity)), last_(Clock::now()) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Watchdog::~Watchdog() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::alive() {
  MutexLock lock(mu_);
  last_ = Clock::now();
}

bool Watchdog::fired() const {
  MutexLock lock(mu_);
  return fired_;
}

void Watchdog::run(std::stop_token stop) {
  constexpr auto kPoll = std::chrono::milliseconds(250);
  // The first mark is only a baseline; just a later change counts as progress.
  std::string mark = activity_ ? activity_() : std::string();
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (activity_) {
      // Read without the lock: alive() must never wait for /proc.
      lock.unlock();
      std::string now = activity_();
      lock.lock();
      if (now.empty()) return;  // the child has gone
      if (now != mark) {
        mark = std::move(now);
        last_ = Clock::now();
      }
    }
    const Clock::time_point deadline = last_ + limit_;
    if (Clock::now() >= deadline) {
      fired_ = true;
      lock.unlock();
      onStall_();
      return;
    }
    // `alive()` sends no notify, so without activity a moved `last_` is noticed when this wait
    // times out and the deadline is worked out again.
    cv_.wait_until(lock, stop, activity_ ? std::min(deadline, Clock::now() + kPoll) : deadline,
                   [] { return false; });
  }
}

}  // namespace gb
