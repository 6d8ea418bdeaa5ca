#include "smart/cache.h"

#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "util/io.h"

namespace gb::smart {

smartKey keyOf(const std::string& path, Size out) {
  smartKey k{path, 0, 0, out};
  std::error_code ec;
  const std::filesystem::path p = pathFromUtf8(path);
  auto mod = std::filesystem::last_write_time(p, ec);
  auto size = ec ? 0 : std::filesystem::file_size(p, ec);
  if (!ec) {
    k.mod = std::chrono::duration_cast<std::chrono::nanoseconds>(mod.time_since_epoch()).count();
    k.size = static_cast<int64_t>(size);
  }
  return k;
}

PlanCache::PlanCache() : PlanCache(PlanSmart) {}

PlanCache::PlanCache(Planner planner) : planner_(std::move(planner)) {}

Result<PlanRef> PlanCache::plan(const std::string& ffmpeg, const VideoInfo& src, Size out) {
  smartKey key = keyOf(src.path, out);
  auto unpack = [](const smartResult& r) -> Result<PlanRef> {
    if (r.err) return std::unexpected(*r.err);
    return r.plan;
  };
  std::promise<smartResult> promise;
  {
    MutexLock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return unpack(it->second);
    if (auto it = making_.find(key); it != making_.end()) {
      std::shared_future<smartResult> pending = it->second;
      ++waiting_;
      lock.unlock();
      smartResult r = pending.get();
      lock.lock();
      --waiting_;
      return unpack(r);
    }
    making_.emplace(key, promise.get_future().share());
  }

  logf("step", "Analysing the design for smart extend to {} × {}…", out.w, out.h);
  smartResult r;
  auto planned = planner_(ffmpeg, src, out);
  if (planned) {
    r.plan = std::make_shared<const SmartPlan>(std::move(*planned));
    logf("info", "{} × {}: {}", out.w, out.h, r.plan->Describe());
  } else {
    r.err = planned.error();
    logf("warn", "Smart extend to {} × {} isn't possible: {}", out.w, out.h, r.err->message);
  }

  {
    MutexLock lock(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[key] = r;
    making_.erase(key);
  }
  promise.set_value(r);
  return unpack(r);
}

PlanLookup PlanCache::lookup(std::string ffmpeg, VideoInfo src) {
  return
      [this, ffmpeg = std::move(ffmpeg), src = std::move(src)](Size out) { return plan(ffmpeg, src, out); };
}

size_t PlanCache::size() const {
  MutexLock lock(mu_);
  return map_.size();
}

size_t PlanCache::waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

}  // namespace gb::smart
