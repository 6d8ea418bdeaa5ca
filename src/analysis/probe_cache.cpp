/*
 * Keeps the most recent successful probes, newest first, in a deque guarded by one mutex, keyed by
 * ffmpeg path, source path, file size and modification time. probe() reads the file's stamp,
 * answers from a matching entry under the lock, and otherwise runs Probe with the lock released so
 * a slow ffmpeg run does not hold up other callers, then stores the fresh result.
 */
#include "analysis/probe_cache.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/io.h"

namespace gb {

namespace {

// The file's size and modification time, or false when it can't be read.
bool fileStamp(const std::string& path, uintmax_t& size, int64_t& modified) {
  std::error_code ec;
  auto p = pathFromUtf8(path);
  size = std::filesystem::file_size(p, ec);
  if (ec) return false;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return false;
  modified = int64_t(t.time_since_epoch().count());
  return true;
}

}  // namespace

Result<VideoInfo> ProbeCache::probe(const std::string& ffmpeg, const std::string& path,
                                    std::stop_token stop) {
  uintmax_t size = 0;
  int64_t modified = 0;
  // A file whose stamp can't be read is probed without the cache, so any error comes from ffmpeg's
  // description.
  if (!fileStamp(path, size, modified)) return Probe(ffmpeg, path, stop);
  {
    MutexLock lock(mu_);
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const entry& e) {
      return e.path == path && e.ffmpeg == ffmpeg && e.size == size && e.modified == modified;
    });
    if (it != kept_.end()) return it->info;
  }
  auto info = Probe(ffmpeg, path, stop);
  if (!info) return info;
  MutexLock lock(mu_);
  // Removing every older entry for this ffmpeg and path, whatever its stamp, keeps at most one
  // entry per source before the new one goes in front.
  std::erase_if(kept_, [&](const entry& e) { return e.path == path && e.ffmpeg == ffmpeg; });
  kept_.push_front(entry{ffmpeg, path, size, modified, *info});
  while (kept_.size() > kKept) kept_.pop_back();
  return info;
}

}  // namespace gb
