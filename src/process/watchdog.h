// Ends a child process that has stopped making progress. Some sources make
// ffmpeg run on for ever without writing anything new (timestamps that never
// advance), and a file that passes as a regular file can still send ffmpeg
// on to something that never answers (a playlist naming a FIFO), where it
// waits for ever and even ignores SIGTERM. Neither a job nor a page request
// may wait on such a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "util/thread_safety.h"

namespace gb {

// How long a run that reads a user's file outside an encode (probe,
// detection, planning, grabs) may go without a new frame and without
// reading, writing or computing anything: 30 s, or the seconds that
// VISTROPE_NO_PROGRESS_SECONDS sets (tests use a short one). Read once.
std::chrono::milliseconds noProgressLimit();

// A limit in seconds as messages give it: "30", "1.5".
std::string limitSeconds(std::chrono::milliseconds limit);

// How long an encode of frames of `pixels` pixels may go without a new frame
// before it counts as stalled: generous, since a slow encoder on a busy
// machine can take seconds per frame of a large output. The base of 60 s can
// be set with VISTROPE_STALL_SECONDS (tests use a short one).
std::chrono::milliseconds stallLimit(int64_t pixels);

// Calls `onStall` once, from a thread of its own, when `alive()` has not been
// called for `limit` (counted from construction). With `activity`, a change
// in the text it returns (polled every 250 ms; see Child::activityMark)
// counts as progress too, and an empty text (the child has gone) ends the
// watch. The destructor ends the thread; after it returns, `onStall` is not
// called any more.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> onStall,
           std::function<std::string()> activity = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Progress was made: the limit counts again from now.
  void alive();
  // True once `onStall` has been called.
  bool fired() const;
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token stop);

  const std::chrono::milliseconds limit_;
  std::function<void()> onStall_;
  std::function<std::string()> activity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point last_ GUARDED_BY(mu_);
  bool fired_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last, so it starts after and ends before the rest
};

}  // namespace gb
