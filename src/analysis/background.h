// Background colour detection: the most common colour on the border of the
// source's first half-minute, so that the parts of a ribbon the artwork does
// not cover can be filled with the artwork's own background.
//
// ffmpeg reduces two frames per second to tiny BT.601 limited-range 4:4:4
// frames; the border pixels of each go into two histograms. The coarse one
// (top 6 bits per sample) picks the dominant colour family, which shrugs off
// compression noise; the fine one then picks the exact value most common
// within that family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/result.h"
#include "util/rgb.h"

namespace gb {

class FFmpegRun;

struct VideoInfo;

// One analysis frame: the Y plane, then Cb, then Cr, each 48 rows of 192
// samples; the sample at row r, column c lies at r * 192 + c in its plane.
inline constexpr int kBackgroundWidth = 192;
inline constexpr int kBackgroundHeight = 48;
inline constexpr size_t kBackgroundPlaneBytes = size_t{kBackgroundWidth} * kBackgroundHeight;
inline constexpr size_t kBackgroundFrameBytes = 3 * kBackgroundPlaneBytes;
// Border samples per frame: columns 0, 1, 190 and 191 of every row, and rows
// 0 and 47 of every column (so the corners count twice).
inline constexpr int kBorderSamples = 4 * kBackgroundHeight + 2 * kBackgroundWidth;

struct Yuv {
  int y = 0, cb = 0, cr = 0;
  bool operator==(const Yuv&) const = default;
};

// BT.601 limited range to full-range RGB; each channel rounded (halves away
// from zero) and limited to 0..255.
Rgb yuv601ToRGB(int y, int cb, int cr);

// "#RRGGBB" in upper-case hexadecimal.
std::string hexColour(Rgb c);

// Border histograms of a run of analysis frames. Ties between equal counts
// go to the lowest key, so the result never depends on map order.
class BorderHistogram {
 public:
  // Adds the kBorderSamples border samples of one frame.
  // REQUIRES: frame.size() == kBackgroundFrameBytes.
  void addFrame(std::span<const uint8_t> frame);

  int frames() const { return frames_; }

  // The most common exact colour within the most common 6-bit family.
  // REQUIRES: frames() > 0.
  Yuv dominant() const;

 private:
  // Fine key: Y << 16 | Cb << 8 | Cr. Coarse key: the top 6 bits of each
  // sample, (Y >> 2) << 12 | (Cb >> 2) << 6 | (Cr >> 2).
  std::unordered_map<uint32_t, uint32_t> fine_;
  std::unordered_map<uint32_t, uint32_t> coarse_;
  int frames_ = 0;
};

// The filter that turns decoded pictures into analysis frames, two a second
// (for a still picture, its one picture).
std::string backgroundFilter(bool still = false);

// The output options that turn the input into analysis frames on `pipe`:
// two frames per second within the first 120 s, at most 60 of them. A
// still picture gives one frame, which tells all that its repeats would.
std::vector<std::string> backgroundOutput(bool still, const std::string& pipe = "pipe:1");

// The whole ffmpeg argument list: the quiet flags, "-i", `path` and
// backgroundOutput().
std::vector<std::string> backgroundArgs(const std::string& path, bool still = false);

// Reads whole analysis frames from `run` (its standard output, or its
// second stream) until the stream ends; a partial last frame is dropped.
BorderHistogram readBackground(FFmpegRun& run, bool second = false);

// The dominant colour as "#RRGGBB", given the status() of the run that
// gave the frames; "could not read frames" without frames, and the run's
// error when ffmpeg failed after some (see framesRead).
Result<std::string> backgroundColour(const BorderHistogram& hist, const Status& run);

// Runs `ffmpeg` on the source (its path and `still`) and returns the
// detected background as "#RRGGBB". Fails with the system error when ffmpeg
// cannot be started, with "could not read frames" when no whole frame
// arrived, and with "ffmpeg failed: ..." (kind FfmpegFailed) when ffmpeg
// died after some. Blocks until ffmpeg has ended.
Result<std::string> DetectBackground(const std::string& ffmpeg, const VideoInfo& info);

}  // namespace gb
