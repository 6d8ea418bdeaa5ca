// The probes of the last few sources, so that a page asking again and again
// about the same file (a preview for every move of the time slider) does
// not run ffmpeg to describe it each time.
#pragma once

#include <cstdint>
#include <deque>
#include <stop_token>
#include <string>

#include "analysis/probe.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb {

class ProbeCache {
 public:
  static constexpr size_t kKept = 8;

  // Probe() of `path`, or the kept result when the file still has the size
  // and modification time it had when it was probed. Failures are not kept.
  Result<VideoInfo> probe(const std::string& ffmpeg, const std::string& path, std::stop_token stop = {});

 private:
  struct entry {
    std::string ffmpeg, path;
    uintmax_t size = 0;
    int64_t modified = 0;
    VideoInfo info;
  };
  Mutex mu_;
  std::deque<entry> kept_ GUARDED_BY(mu_);  // newest first
};

}  // namespace gb
