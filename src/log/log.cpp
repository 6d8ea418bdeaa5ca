/*
 * Keeps a bounded in-memory list of numbered log lines. add splits text into lines under one lock,
 * giving one call's lines consecutive numbers, and trims the oldest lines beyond kKeep. since
 * returns the newest lines above a given number, capped at kSend.
 */
#include "log/log.h"

#include <chrono>

namespace gb {

ActivityLog& activityLog() {
  static ActivityLog log;
  return log;
}

void ActivityLog::add(std::string_view kind, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  MutexLock lock(mu_);
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    lines_.push_back(LogLine{++seq_, now, std::string(kind), std::string(piece)});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (lines_.size() > kKeep) lines_.pop_front();
}

ActivityLog::Slice ActivityLog::since(int64_t n) const {
  Slice s;
  MutexLock lock(mu_);
  s.last = seq_;
  auto it = lines_.begin();
  while (it != lines_.end() && it->n <= n) ++it;
  size_t count = static_cast<size_t>(lines_.end() - it);
  if (count > kSend) it += static_cast<std::ptrdiff_t>(count - kSend);
  s.lines.assign(it, lines_.end());
  return s;
}

}  // namespace gb
