// Grabbing a ribbon of whole tiles narrower and widening it again.
//
// A "center" or "cut" ribbon is one tile repeated along its width. Its
// frame, converted to RGB, repeats with a period of two tiles (an even
// number of pixels, so the chroma samples of every copy line up alike)
// everywhere but within a few pixels of its ends and of the background. A
// ribbon two tiles shorter, any number of times over, has the same ends and
// the same background, so its frame is the long one's with whole periods
// taken out of the middle: grabbing that shorter ribbon and putting the
// periods back gives the very pixels of the long one, at a fraction of
// ffmpeg's work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/probe.h"
#include "output/size.h"
#include "preview/layout.h"

namespace gb {

// How one ribbon is grabbed narrower: `grabbed` is the shorter ribbon's
// size; the full frame is its columns before `keep`, then its block of
// columns [keep, keep + period) `times` times, then its columns from `keep`
// to its end.
struct tileRepeat {
  gb::Size grabbed{};
  int keep = 0;
  int period = 0;
  int times = 0;
  bool operator==(const tileRepeat&) const = default;
};

// The narrower grab of `item`, or nothing where it would not give the very
// same pixels or would save nothing: smart and wrap ribbons, an odd width
// (the chroma steps then differ with the width), a source whose picture
// format is not known to keep chroma within two pixels, and ribbons too
// short to lose two tiles while keeping two periods clear of their ends.
std::optional<tileRepeat> tileRepeatOf(const VideoInfo& info, const previewItem& item);

// The full frame, `width` × `height` packed RGB, from the narrower grab's
// frame `narrow` laid out as `r` says.
std::vector<uint8_t> widenFrame(std::span<const uint8_t> narrow, const tileRepeat& r, int width, int height);

}  // namespace gb
