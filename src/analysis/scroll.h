// Scroll detection: does the source scroll sideways, which way, how fast, and
// do its left and right edges join without a seam?
//
// ffmpeg reduces the first minute to small grey frames (at most 960 × 12).
// Every step-th frame is kept, so that kept frames lie about a fifth of a
// second apart. For each pair of neighbouring kept frames that changed, the
// horizontal shift that best maps the first onto the second is searched;
// when most moving pairs agree on one shift, the source scrolls.
//
// Shift convention: at shift s, pixel j of frame B is compared with pixel
// j + s of frame A. A positive shift means the content moved left by s
// pixels from A to B, a negative one that it moved right.
//
// Frames are rows × w bytes of 8-bit grey, row after row.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "analysis/scroll_info.h"
#include "util/result.h"

namespace gb {

class FFmpegRun;

struct VideoInfo;

inline constexpr int kScrollRows = 12;
inline constexpr int kScrollMaxWidth = 960;

// The analysis width w: the source width limited to 960, made even.
int scrollWidth(int sourceWidth);
// The frame rate the analysis assumes: `fps`, or 25 when it is not above 0.
double scrollRate(double fps);
// Every step-th decoded frame is kept: the rate × 0.2 rounded, at least 1.
int scrollStep(double fps);
// Pairs taken every stride-th kept frame, so that about 120 pairs are
// searched however many frames were kept.
int pairStride(int keptFrames);

// Mean absolute difference between B and A shifted by s, over the columns
// where they overlap; +infinity when the overlap is under half the width.
double shiftCost(std::span<const uint8_t> a, std::span<const uint8_t> b, int w, int rows, int s);

// Mean absolute difference over the columns that wrap around at shift s:
// those of B whose partner j + s in A lies outside the frame, compared with
// A's column (j + s) mod w. For content moving left these are the columns
// that entered at B's right edge and the ones that left at A's left edge,
// equal when the artwork loops seamlessly. 0 when no column wraps.
double wrapCost(std::span<const uint8_t> a, std::span<const uint8_t> b, int w, int rows, int s);

struct ShiftSearch {
  int shift = 0;  // 0 when no shift beats the unshifted difference
  double cost = 0;
};

// The shift in -(w/4) .. w/4 with the lowest cost, starting from shift 0 at
// cost `e0` (the unshifted cost) and taking a shift only when strictly
// cheaper, in rising order: among equal costs 0 wins, then the most
// negative shift.
ShiftSearch searchShift(std::span<const uint8_t> a, std::span<const uint8_t> b, int w, int rows, double e0);

// The shift record of one accepted frame pair.
struct ShiftPair {
  int d = 0;           // the best shift, never 0
  double e = 0;        // mean difference at that shift
  double e0 = 0;       // mean difference without shift
  double wrapErr = 0;  // wrapCost at that shift
};

// The verdict from the shift records of `moving` moving pairs: the median
// shift, the share of records near it, and when enough agree, direction,
// speed in source pixels per second and the seamless test.
ScrollInfo decideScroll(std::span<const ShiftPair> records, int moving, int w, int sourceWidth, double rate,
                        int step);

// The verdict from kept analysis frames (`kept` holds them back to back,
// each kScrollRows × w bytes).
ScrollInfo scrollFromFrames(std::span<const uint8_t> kept, int w, int sourceWidth, double rate, int step);

// scrollFromFrames, given the status() of the run that gave the frames: a
// run that failed after some frames fails with its error (see framesRead);
// one that gave none is not scrolling.
Result<ScrollInfo> scrollResult(std::span<const uint8_t> kept, int w, int sourceWidth, double rate, int step,
                                const Status& run);

// The filter that turns decoded pictures into grey analysis frames w wide.
std::string scrollFilter(int w);

// The output options that turn the first minute of the input into grey
// analysis frames w wide on `pipe`; with a `rate` above 0 the pictures are
// first taken at that rate.
std::vector<std::string> scrollOutput(int w, const std::string& pipe = "pipe:1", double rate = 0);

// The whole ffmpeg argument list: the quiet flags, "-i", `path` and
// scrollOutput().
std::vector<std::string> scrollArgs(const std::string& path, int w);

// Reads grey analysis frames w wide from `run` until the stream ends and
// returns every step-th one, back to back; a partial last frame is dropped.
// `onFrame`, when given, hears the number of frames read so far.
std::vector<uint8_t> readScrollFrames(FFmpegRun& run, int w, int step,
                                      const std::function<void(int)>& onFrame = {});

// Runs `ffmpeg` on the source (uses its path, size and frame rate). Fails
// with "no picture" when the source is under 16 pixels wide or has no
// height, with the system error when ffmpeg cannot be started, and with
// "ffmpeg failed: ..." (kind FfmpegFailed) when ffmpeg died after some
// frames; too little movement gives an all-empty record, not an error.
// Blocks until ffmpeg has ended.
Result<ScrollInfo> DetectScroll(const std::string& ffmpeg, const VideoInfo& info);

}  // namespace gb
