// Background and scroll detection from one decoding run, as a video is
// loaded: one ffmpeg decodes the source once and feeds both analysis
// outputs, background frames on descriptor 3 and scroll frames on stdout.
// Decoding is most of the cost of either detection, so this takes about as
// long as one of them alone. The results are those of DetectBackground and
// DetectScroll run one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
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

// Sources above this many pixels a picture (beyond 1080p) are analysed from
// fewer decoded pictures: see detectBothArgs.
inline constexpr int64_t kLargePicture = 2560 * 1440;
bool isLargePicture(const VideoInfo& info);
// A large source's scroll frames: this many a second, one kept in one.
inline constexpr double kLargeScrollRate = 5;

// The decoder options for a large source: skip the pictures nothing refers
// to and the deblocking, and run more decoding threads than cores (frame
// threads wait on each other's references, so two cores stay busy only with
// a few more threads than that).
std::vector<std::string> largeDecodeArgs();

// The ffmpeg arguments: each output keeps the limits of its own detector
// (background: 60 frames within 120 s; scroll: the first 60 s), so both see
// exactly the frames they would see alone. A `large` source is decoded with
// largeDecodeArgs, and the scroll
// output takes five pictures a second before scaling: decoding 4K is most
// of the cost, and the detectors look at tiny frames.
std::vector<std::string> detectBothArgs(const std::string& path, int scrollW, bool large = false);

// Called with how far the detection has got, 0 to 1.
using DetectProgress = std::function<void(double)>;

// Runs both detections on the source (its path, size and frame rate). Each
// fails as its detector alone would; a source too narrow for scroll
// detection gets "no picture" for it and the background detector alone; a
// still picture does not scroll and gets the background detector alone.
// Blocks until ffmpeg has ended; a stop request ends ffmpeg at once and
// fails both with "loading stopped".
Detections DetectBoth(const std::string& ffmpeg, const VideoInfo& info, std::stop_token stop = {},
                      const DetectProgress& progress = {});

}  // namespace gb
