// The ribbon frames of preview pictures, grabbed with ffmpeg: one ribbon
// alone, several from one shared run, and a whole page set's worth with
// retries at 0 s. Frames are packed RGB at the output's full size.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "preview/layout.h"
#include "util/result.h"

namespace gb {

// One RGB frame of `item`'s output at full output size at `t` seconds,
// grabbed with `ffmpeg` through the output's own filter graph, or for a
// "smart" item grabbed at tile size and rebuilt with the item's plan; or the
// grab's "couldn't read a frame: ..." error.
Result<std::vector<uint8_t>> ribbonFrame(const std::string& ffmpeg, const VideoInfo& info, double t,
                                         const previewItem& item, std::stop_token stop = {});

// The filter graph of a ribbon's preview frame: the output's own graph
// without a frame-rate step, then packed RGB, ending in the label "[o]".
std::string ribbonGraph(const VideoInfo& info, const previewItem& item);

// How a grab reaches `t` seconds: the input arguments ("-ss" before "-i"
// where the container seeks by an index, else "-i" alone) and the filter
// that goes first on the decoded pictures ("trim=start=...," where the
// moment is reached by decoding from the start, else nothing).
std::vector<std::string> seekInput(const VideoInfo& info, double t);
std::string seekFilter(const VideoInfo& info, double t);

// The frames of several non-smart `items` at `t` seconds from one ffmpeg
// run: the moment is decoded once and split into each item's own graph
// (ribbonGraph; whole tiles as a narrower ribbon widened again, see
// tileRepeatOf), so every frame has the pixels a separate grab gives. One
// result per item, in order; an item the run did not deliver gets the
// run's "couldn't read a frame: ..." error.
std::vector<Result<std::vector<uint8_t>>> ribbonFrames(const std::string& ffmpeg, const VideoInfo& info,
                                                       double t, const std::vector<const previewItem*>& items,
                                                       std::stop_token stop = {});

// The moment previews grab for a requested time `at`: within the source
// (the remainder of `at` by the duration), and no later than one frame and
// 20 ms before its end, for sources longer than 0.1 s. Always 0 for a still
// picture.
double previewGrabTime(const VideoInfo& info, double at);

// The frames of `items` at `t` seconds (a grab time, see previewGrabTime),
// each at its output's full size, or an item's "couldn't read a frame: ..."
// error; atStart marks the items shown at 0 s instead. All come from one
// ffmpeg run where there are two grabs or more: each non-smart item's own
// graph (whole tiles grabbed narrower, as ribbonFrames does), and one grab at tile size per distinct tile size of the smart
// items, each rebuilt with its own plan. A lone grab and any item that run
// missed are grabbed on their own, at most 3 ffmpeg processes at once, and
// a failed grab after 0 s is tried once more at 0 s.
struct previewFrameSet {
  std::vector<Result<std::vector<uint8_t>>> frames;
  std::vector<char> atStart;
};
previewFrameSet previewFrames(const std::string& ffmpeg, const VideoInfo& info,
                              const std::vector<previewItem>& items, double t);

}  // namespace gb
