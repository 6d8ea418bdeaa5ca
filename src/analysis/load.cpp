/*
 * Keeps one current load under a mutex: begin stops the previous token and issues a higher id, so
 * progress and end calls from older loads are ignored.
 */
#include "analysis/load.h"

#include <algorithm>

namespace gb {

SourceLoads::Ticket SourceLoads::begin() {
  MutexLock lock(mu_);
  if (stop_.stop_possible()) stop_.request_stop();
  stop_ = std::stop_source();
  loading_ = true;
  progress_ = 0;
  polled_.reset();
  return {++last_, stop_.get_token()};
}

void SourceLoads::progress(uint64_t id, double fraction, Clock::time_point now) {
  MutexLock lock(mu_);
  if (id != last_) return;
  progress_ = std::clamp(fraction, 0.0, 1.0);
  // polled_ is set only by a poll during a load, so a load the page never polled is never stopped
  // here.
  if (polled_ && now - *polled_ > kAbandoned) stop_.request_stop();
}

void SourceLoads::end(uint64_t id) {
  MutexLock lock(mu_);
  if (id != last_) return;
  loading_ = false;
  progress_ = 1;
}

Json SourceLoads::poll(Clock::time_point now) {
  MutexLock lock(mu_);
  if (loading_) polled_ = now;
  return Json{{"loading", loading_}, {"progress", jsonNumber(progress_)}};
}

}  // namespace gb
