// The smart extend plan cache: a source is analysed once per output size,
// however often the job runner and the previews ask.
//
// Thread-safe. The lock is held only to look up and to store, never while
// planning. A request for a plan that another thread is making waits for
// that one instead of planning again. Plans are immutable and shared
// read-only by every holder.
//
// The analysis frames depend only on the source and the output's height, and
// reading them (decoding the source) is most of a plan's cost; the built-in
// catalogue has 56 sizes but 9 heights. So the default planner keeps the
// frames of the last heights read of the last source, within a memory
// budget, for the plans of the other widths.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "analysis/probe.h"
#include "output/size.h"
#include "smart/plan.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb::smart {

// A plan as the cache hands it out.
using PlanRef = std::shared_ptr<const SmartPlan>;

// Two requests share a plan only when the source path, its modification time
// (nanoseconds), its size and the output size are all equal, so a file
// replaced under the same name is analysed again. A file whose status can't
// be read has mod and size 0.
struct smartKey {
  std::string path;
  int64_t mod = 0;
  int64_t size = 0;
  Size s{};

  bool operator<(const smartKey& o) const {
    return std::tie(path, mod, size, s.w, s.h) < std::tie(o.path, o.mod, o.size, o.s.w, o.s.h);
  }
};

smartKey keyOf(const std::string& path, Size out);

// A cached outcome: the plan, or the planning error. Failures are cached
// like successes.
struct smartResult {
  PlanRef plan;
  std::optional<Error> err;
};

// Looks a plan up for one output size of a source already chosen.
using PlanLookup = std::function<Result<PlanRef>(Size)>;

class PlanCache {
 public:
  // Plans with `planner`; by default PlanSmart from the kept frames.
  using Planner = std::function<Result<SmartPlan>(const std::string& ffmpeg, const VideoInfo&, Size)>;
  // Enough for every distinct size of the built-in catalogue (56) with room
  // for a few of the user's own. An entry holds 48 bytes per output column:
  // the 56 catalogue sizes of one source come to 7.5 MB, a full cache of the
  // widest ribbon (13408 px) to 46 MB.
  static constexpr size_t kMaxEntries = 72;
  // The frames kept for other widths: 120 frames of a 1920 × 80 tile (a
  // ribbon source) come to 55 MB; of the 160-pixel tile of a full-HD source
  // at 90 rows, to 5 MB.
  static constexpr size_t kFramesBudget = size_t{128} << 20;

  PlanCache();
  explicit PlanCache(Planner planner);

  // The plan of `src` at `out`, planned with `ffmpeg` on the first request
  // (logged: the "Analysing ..." step, then the description or the warning)
  // and returned from the cache, silently, on later ones.
  Result<PlanRef> plan(const std::string& ffmpeg, const VideoInfo& src, Size out) EXCLUDES(mu_);

  // plan() bound to `ffmpeg` and `src`. The lookup refers to this cache.
  PlanLookup lookup(std::string ffmpeg, VideoInfo src);

  size_t size() const;

  // How many requests are waiting for a plan another one is making.
  size_t waiting() const;

 private:
  using FramesRef = std::shared_ptr<const PlanFrames>;
  struct framesEntry {
    std::shared_future<Result<FramesRef>> got;
    size_t bytes = 0;  // 0 while being read
    uint64_t used = 0;
  };

  // The analysis frames of `src` at height `h`: read, or kept from an
  // earlier plan, or waited for when another request is reading them.
  Result<FramesRef> frames(const std::string& ffmpeg, const VideoInfo& src, int h) EXCLUDES(mu_);

  Planner planner_;
  mutable Mutex mu_;
  std::map<smartKey, smartResult> map_ GUARDED_BY(mu_);
  std::map<smartKey, std::shared_future<smartResult>> making_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  // Keyed as plans are, with the width 0.
  std::map<smartKey, framesEntry> frames_ GUARDED_BY(mu_);
  uint64_t framesUse_ GUARDED_BY(mu_) = 0;
};

}  // namespace gb::smart
