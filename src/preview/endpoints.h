// The preview operations behind the page's preview panel: making a preview
// of a job request, the store of the last few previews, saving a page next
// to the source, and small thumbnails of the source.
//
// Thread-safety: a PreviewStore is shared by every request thread. Making a
// preview holds `previewMu` from start to end, so one preview is made at a
// time; the list of shots has a lock of its own (`shotsMu`) that is held
// only for list operations, so pictures and saves are served while a new
// preview is being made.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "analysis/probe_cache.h"
#include "output/targets.h"
#include "smart/cache.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb {

// One finished preview kept in memory.
struct previewShot {
  int64_t id = 0;                                         // from 1, one process-wide counter
  std::string src;                                        // the source video's path
  std::shared_ptr<const std::vector<std::string>> pages;  // PNG files, page order
};

// A page found in the store. `pages` keeps the shot's files alive after
// the shot itself has been evicted.
struct previewPageRef {
  int64_t id = 0;
  std::string src;
  std::shared_ptr<const std::vector<std::string>> pages;
  const std::string* png = nullptr;  // points into *pages
};

// The last 4 previews, oldest first.
class PreviewStore {
 public:
  static constexpr size_t kKept = 4;

  // Held for the whole making of a preview; taken before shotsMu.
  Mutex previewMu ACQUIRED_BEFORE(shotsMu);

  // Gives the next id to a new shot and keeps it, dropping the oldest
  // beyond the last 4. Returns the id.
  int64_t add(std::string src, std::vector<std::string> pages);

  // Page `page` (from 0) of the shot `id`; nothing when the shot has gone
  // or the page is outside it.
  std::optional<previewPageRef> previewPage(int64_t id, int64_t page) const;

 private:
  mutable Mutex shotsMu;
  int64_t counter_ GUARDED_BY(shotsMu) = 0;
  std::deque<previewShot> shots_ GUARDED_BY(shotsMu){};
};

// The reply to a preview request of the source `info` with the job's
// `targets` at `at` seconds, smart ribbons planned through `smartPlan`: {"id", "pages", "duration", "at",
// "items"}. `at` is clamped to 0 .. the longest output. A failed still adds nothing to the store and does not
// use up an id.
Result<Json> makePreview(PreviewStore& store, const std::string& ffmpeg, const VideoInfo& info,
                         const std::vector<target>& targets, const smart::PlanLookup& smartPlan, double at);

// Where a saved page goes: the source path without its extension, then
// "_PREVIEW_1920x1080", "_page<n>" (n = page + 1) from the second page on,
// and ".png".
std::string previewPictureName(std::string_view source, int64_t page);

// Saves page `page` of the shot `id` next to its source and returns the
// file's path. Fails with "that preview has gone; it's being updated" when
// the store no longer holds it, or with the file system's error; a failed
// write leaves any earlier file of that name as it was.
Result<std::string> previewSave(const PreviewStore& store, int64_t id, int64_t page);

// The same, with the request body {"id": n, "page": n}; replies {"path"}.
Result<Json> previewSave(const PreviewStore& store, std::string_view body);

// A PNG of the video `path` at `at` (anything ffmpeg reads after "-ss";
// empty means 0), at most 160 px high and never enlarged, with an even
// width. Fails with "can't find that file" when `path` is not an existing
// regular file (so nothing but a local file is ever opened), with the
// probe's message when ffmpeg can't read it, with "no frame: <cause>" when
// the grab fails, and with "no frame at <at>" when it delivers nothing.
// With `probes`, an unchanged source's description is taken from there (the
// page asks for a frame at every move of the time slider).
Result<std::string> thumbPNG(const std::string& ffmpeg, const std::string& path, std::string_view at,
                             ProbeCache* probes = nullptr);

}  // namespace gb
