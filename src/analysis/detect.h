// Background and scroll detection from one decoding run, as a video is
// loaded: one ffmpeg decodes the source once and feeds both analysis
// outputs, background frames on descriptor 3 and scroll frames on stdout.
// Decoding is most of the cost of either detection, so this takes about as
// long as one of them alone. The results are those of DetectBackground and
// DetectScroll run one after the other.
#pragma once

#include <string>
#include <vector>

#include "analysis/scroll_info.h"
#include "util/result.h"

namespace gb {

struct VideoInfo;

struct Detections {
  Result<std::string> background;  // "#RRGGBB"
  Result<ScrollInfo> scroll;
};

// The ffmpeg arguments: each output keeps the limits of its own detector
// (background: 60 frames within 120 s; scroll: the first 60 s), so both see
// exactly the frames they would see alone.
std::vector<std::string> detectBothArgs(const std::string& path, int scrollW);

// Runs both detections on the source (its path, size and frame rate). Each
// fails as its detector alone would; a source too narrow for scroll
// detection gets "no picture" for it and the background detector alone.
// Blocks until ffmpeg has ended.
Detections DetectBoth(const std::string& ffmpeg, const VideoInfo& info);

}  // namespace gb
