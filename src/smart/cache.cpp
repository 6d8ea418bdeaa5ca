/*
 * Caches smart extend plans per source and output size, and the decoded analysis frames per source
 * and height, so concurrent requests share one run of the work. plan() looks its key up under mu_,
 * waits on the shared future of a request already making that plan, or registers its own promise
 * in making_, then plans unlocked, stores the outcome in map_ and fulfils the promise. frames()
 * works the same way over frames_, records each entry's bytes once read, and evicts the least
 * recently used ones beyond kFramesBudget. The default planner calls frames() through the captured
 * this, so neither call holds the lock while decoding or planning.
 */
#include "smart/cache.h"

#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "util/io.h"

namespace gb::smart {

smartKey keyOf(const std::string& path, Size out) {
  smartKey k{path, 0, 0, out};
  std::error_code ec;
  // If either status call fails, neither field is set, so both stay 0 and a missing file still
  // gets a key.
  const std::filesystem::path p = pathFromUtf8(path);
  auto mod = std::filesystem::last_write_time(p, ec);
  auto size = ec ? 0 : std::filesystem::file_size(p, ec);
  if (!ec) {
    k.mod = std::chrono::duration_cast<std::chrono::nanoseconds>(mod.time_since_epoch()).count();
    k.size = static_cast<int64_t>(size);
  }
  return k;
}

PlanCache::PlanCache()
    : PlanCache([this](const std::string& ffmpeg, const VideoInfo& src, Size out) -> Result<SmartPlan> {
        auto f = frames(ffmpeg, src, out.h);
        if (!f) return std::unexpected(f.error());
        return PlanSmart(**f, out);
      }) {}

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
    // Failures are cached too, so a failed source is planned again only once its key changes.
    if (auto it = map_.find(key); it != map_.end()) return unpack(it->second);
    if (auto it = making_.find(key); it != making_.end()) {
      std::shared_future<smartResult> pending = it->second;
      ++waiting_;
      // Released while waiting so the maker can take the lock to store its result.
      lock.unlock();
      smartResult r = pending.get();
      lock.lock();
      --waiting_;
      return unpack(r);
    }
    // Registered before unlocking, so a second request for this key waits here instead of planning
    // again.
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
    // Clearing drops no plan still held elsewhere; holders keep theirs through the shared_ptr.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[key] = r;
    making_.erase(key);
  }
  // Set after the lock is released; every waiter wakes with this same result.
  promise.set_value(r);
  return unpack(r);
}

Result<PlanCache::FramesRef> PlanCache::frames(const std::string& ffmpeg, const VideoInfo& src, int h) {
  const smartKey key = keyOf(src.path, {0, h});
  std::promise<Result<FramesRef>> promise;
  {
    MutexLock lock(mu_);
    if (auto it = frames_.find(key); it != frames_.end()) {
      it->second.used = ++framesUse_;
      std::shared_future<Result<FramesRef>> got = it->second.got;
      lock.unlock();
      return got.get();
    }
    // Another source's frames would serve only plans of that source still
    // to be made; the page has moved on from it.
    std::erase_if(frames_, [&](const auto& e) {
      const smartKey& k = e.first;
      return e.second.bytes != 0 && std::tie(k.path, k.mod, k.size) != std::tie(key.path, key.mod, key.size);
    });
    // bytes 0 marks an entry being read; the erase above and the eviction below both skip it.
    frames_[key] = {promise.get_future().share(), 0, ++framesUse_};
  }

  Result<FramesRef> got = std::unexpected(Error{});
  if (auto read = ReadPlanFrames(ffmpeg, src, h))
    got = std::make_shared<const PlanFrames>(std::move(*read));
  else
    got = std::unexpected(read.error());
  // E.g. 120 frames of a 1920 × 80 RGB tile: 460800 bytes each, about 55 MB plus the tally.
  size_t bytes = 1;  // a failure is kept too, and costs nothing
  if (got)
    bytes += (*got)->set.frameBytes() * static_cast<size_t>((*got)->set.count()) + (*got)->tally.bytes();
  promise.set_value(got);

  MutexLock lock(mu_);
  if (auto it = frames_.find(key); it != frames_.end()) it->second.bytes = bytes;
  // Forget the least recently used frames (never ones still being read)
  // until the rest fit.
  for (;;) {
    size_t total = 0;
    auto oldest = frames_.end();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      total += it->second.bytes;
      if (it->second.bytes != 0 && (oldest == frames_.end() || it->second.used < oldest->second.used))
        oldest = it;
    }
    // The entry just stored counts too, so one over the budget by itself is evicted at once; the
    // caller still holds it.
    if (total <= kFramesBudget || oldest == frames_.end()) break;
    frames_.erase(oldest);
  }
  return got;
}

PlanLookup PlanCache::lookup(std::string ffmpeg, VideoInfo src) {
  // The lambda captures this, so the cache must outlive every lookup it returns.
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
