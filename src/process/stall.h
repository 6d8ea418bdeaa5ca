// A no-progress limit for child processes that read a user's file outside a
// job: probes, detection and preview grabs. A file that passes as a regular
// file can still send ffmpeg on to something that never answers (a playlist
// naming a FIFO, say); ffmpeg then waits for ever and even ignores SIGTERM.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace gb {

// How long a child may go without reading, writing or computing anything.
inline constexpr std::chrono::seconds kNoProgressLimit{30};

// Watches a running child through the system's counters of its reads, writes
// and processor time, and calls `onStall` once (from its own thread) when
// none has changed for `limit`. Stops watching when destroyed.
// The system's counters of one child's reads, writes and processor time, as
// one text that changes whenever any of them does; empty once it has ended.
class ProgressProbe {
 public:
  explicit ProgressProbe(pid_t pid);
  ~ProgressProbe();
  ProgressProbe(const ProgressProbe&) = delete;
  ProgressProbe& operator=(const ProgressProbe&) = delete;
  std::string mark() const;

 private:
  pid_t pid_ = -1;
  void* handle_ = nullptr;  // Windows: the process, opened once
};

class StallWatch {
 public:
  StallWatch(pid_t pid, std::function<void()> onStall, std::chrono::milliseconds limit = kNoProgressLimit);
  bool stalled() const { return stalled_; }

 private:
  std::atomic<bool> stalled_{false};
  std::jthread thread_;  // last: stops before the members it uses go
};

}  // namespace gb
