// The page's source loads. Loading a large video takes seconds; the page
// shows how far it has got, and a newer load, or a page that has gone,
// stops an older one so that its ffmpeg does not go on decoding for nobody.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "util/json.h"
#include "util/thread_safety.h"

namespace gb {

class SourceLoads {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that asked how a load goes and then stopped asking this long
  // has gone (the page asks about twice a second).
  static constexpr std::chrono::seconds kAbandoned{5};

  struct Ticket {
    uint64_t id = 0;
    std::stop_token stop;
  };

  // Begins a load and stops the one before it, if any is still running.
  Ticket begin();
  // How far load `id` has got, 0 to 1. A load the page no longer asks
  // about is stopped here.
  void progress(uint64_t id, double fraction, Clock::time_point now = Clock::now());
  // Load `id` has ended (however it ended).
  void end(uint64_t id);
  // The reply of the progress route: {"loading": bool, "progress": 0..1}.
  // Each call counts as a sign that the page is still there.
  Json poll(Clock::time_point now = Clock::now());

 private:
  Mutex mu_;
  uint64_t last_ GUARDED_BY(mu_) = 0;
  bool loading_ GUARDED_BY(mu_) = false;
  double progress_ GUARDED_BY(mu_) = 0;
  std::stop_source stop_ GUARDED_BY(mu_){std::nostopstate};
  std::optional<Clock::time_point> polled_ GUARDED_BY(mu_);  // last poll during this load
};

}  // namespace gb
