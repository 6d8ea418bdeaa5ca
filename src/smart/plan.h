// Smart extend planning: finding the spacing at which a ribbon's artwork
// repeats, a quiet place near the middle to cut it, and the one repeat that
// can be inserted or removed there.
//
// PlanSmart reads up to 120 small frames from ffmpeg (the source scaled to
// the output height, four per second) and runs the stages below on them; each
// stage is a pure function over frames in memory so that it can be tested and
// measured on its own. The arrangement stage (smart/arrange.h) turns the
// analysis into the column map. All functions are safe to call from several
// threads at once; a plan, once built, is never changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "output/size.h"
#include "util/result.h"

namespace gb {
struct VideoInfo;
}

namespace gb::smart {

// The smart extend plan for one source at one output size. Columns are
// counted in tile pixels (the source scaled to the output height).
struct SmartPlan {
  int SrcW = 0;            // tile width: the width of the frames rendering reads
  int H = 0;               // output height, also the height of the frames read
  int OutW = 0;            // output width
  int Period = 0;          // the repeat spacing in tile pixels
  int Copies = 0;          // whole repeats added at the cut (negative: removed)
  int Residual = 0;        // output width minus the width reached with whole repeats
  bool Resampled = false;  // the column list was resized to the output width
  bool Gradient = false;   // the background is a smooth gradient

  std::vector<int> m0;      // OutW: the source column taken at each output column
  std::vector<int> m1;      // OutW: the column blended in (equal to m0 unless resized)
  std::vector<float> fr;    // OutW: blend weight of m1, 0 <= fr < 1
  std::vector<float> gm;    // OutW x 3: background the column map puts at each column
  std::vector<float> dg;    // OutW x 3: background stretched straight to OutW, minus gm
  std::vector<float> gsum;  // OutW: gm's three channels summed
  std::vector<float> denW;  // OutW: 1 / max(1, sum of (255 - gm))
  std::vector<float> denB;  // OutW: 1 / max(1, gsum)

  // One line for the activity log, the job's output note and the command line.
  std::string Describe() const;
};

// Analysis frames: `count()` frames of w x h pixels, 8-bit RGB, row after row.
struct FrameSet {
  int w = 0;
  int h = 0;
  std::vector<std::vector<uint8_t>> frames;  // each w * h * 3 bytes

  int count() const { return static_cast<int>(frames.size()); }
  size_t frameBytes() const { return static_cast<size_t>(w) * static_cast<size_t>(h) * 3; }
};

// What the analysis takes from each frame once: per-column, per-channel
// histograms over all rows, the luma mean and deviation of every column and
// every column's largest channel range. PlanSmart adds the frames as they
// arrive, so this work overlaps ffmpeg's decoding; the stages below finish
// from it.
struct ColumnStats;
class FrameTally {
 public:
  FrameTally(int w, int h);
  // REQUIRES: frame holds w * h * 3 bytes.
  void add(std::span<const uint8_t> frame);
  // The memory it holds.
  size_t bytes() const;

 private:
  friend std::vector<float> backgroundProfile(const FrameSet& f, FrameTally& t);
  friend ColumnStats columnStats(const FrameTally& t);

  int w_, h_;
  int frames_ = 0;
  std::vector<uint32_t> hist_;       // level-major: 256 x (w x 3) counts
  std::vector<float> means_, devs_;  // frame after frame, w values each
  std::vector<uint8_t> ranges_;      // frame after frame, w values each
  std::vector<float> sum_, sumSq_;   // per-frame scratch
  std::vector<uint8_t> lo_, hi_;
};

// The tally of every frame of `f`.
FrameTally tallyFrames(const FrameSet& f);

// Luma of an RGB value, in single precision (red and green products first).
inline float lumaOf(float r, float g, float b) { return (0.299f * r + 0.587f * g) + 0.114f * b; }

// The background profile: per tile column and channel (tw x 3 values, column
// after column) the lower median over all frames and rows, taken again over
// the typical rows only when at least two rows are typical (their mean luma
// distance from the first profile is below 3), so that content that sits in
// a few rows does not colour the background.
// REQUIRES: f.count() > 0.
std::vector<float> backgroundProfile(const FrameSet& f);
// The same from the frames' tally, whose histograms it uses up.
// REQUIRES: t holds exactly the frames of f.
std::vector<float> backgroundProfile(const FrameSet& f, FrameTally& t);

// Box filter of radius r along the columns of a tw x 3 profile; columns
// outside the tile are replaced by the nearest edge column.
std::vector<float> smoothProfile(std::span<const float> profile, int tw, int r);

// The radius used for the smoothed profile: max(5, tw / 140).
int profileRadius(int tw);

// True when the background spans at least 6 levels (smoothed profile) but
// never jumps by more than 6 between neighbouring columns (raw profile).
bool isGradient(std::span<const float> profile, std::span<const float> smoothed, int tw);

// Per-column statistics of the frames. `means` and `devs` hold, for each of
// `sampled` evenly spaced frames (at most 40), the luma mean and standard
// deviation of every tile column (frame after frame, tw values each).
// `activity` is, per tile column, the 95th percentile over all frames of the
// column's largest top-to-bottom channel range.
struct ColumnStats {
  int tw = 0;
  int sampled = 0;
  std::vector<float> means;
  std::vector<float> devs;
  std::vector<double> activity;
};

// REQUIRES: f.count() > 0.
ColumnStats columnStats(const FrameSet& f);
ColumnStats columnStats(const FrameTally& t);

// Takes the background's luma (from the profile) off every column mean. On a
// gradient the background's own slope would otherwise count as a difference
// between columns a period apart, pulling the period and the repeat short of
// the artwork's spacing; rendering puts the background right anyway.
void removeBackground(ColumnStats& s, std::span<const float> profile);

// The outcome of the period search.
struct PeriodSearch {
  int best = 0;        // candidate with the lowest error (shortest among equals)
  double err = 0;      // its error
  double typical = 0;  // median error of all candidates
  double devE = 0;     // how much the artwork varies at all
  int period = 0;      // the fundamental period chosen
};

// Searches the repeat spacing over candidates max(3H, tw/40) .. 2tw/3.
// When `debug` is not null, writes one line "period %d err %.2f typical %.2f
// devE %.2f" to it before deciding. Fails when the tile is too narrow, the
// artwork is flat or no spacing stands out.
Result<PeriodSearch> findPeriod(const ColumnStats& s, int H, std::FILE* debug);

// Column activity averaged over a window of +-4 columns, clipped at the edges.
std::vector<double> smoothActivity(std::span<const double> activity);

// The column just before which the artwork is cut: the quietest (smoothed
// activity) in max(0, tw/2 - o) .. min(tw/2, tw - o).
int cutColumn(std::span<const double> smoothedActivity, int o);

// The column where the repeat that starts at `cut` ends: near cut + o, where
// the columns around it look most like those around the cut; among columns
// within 0.05 of the best cost the one nearest cut + o. Fails when no such
// column lies to the right of the cut.
Result<int> matchColumn(const ColumnStats& s, std::span<const double> smoothedActivity, int cut, int o);

// Plain gaps: columns with activity below 8 in runs at least
// max(12, 3H/10) long.
std::vector<bool> flatColumns(std::span<const double> activity, int H);

// What the analysis hands to the arrangement stage.
struct Analysis {
  int tw = 0;
  int H = 0;
  int OW = 0;
  int period = 0;
  bool gradient = false;
  std::vector<float> smoothed;  // tw x 3
  int cut = 0;
  int segment = 0;  // match column - cut column
  std::vector<bool> flat;
};

// Runs every analysis stage on frames already scaled to tile size. On a
// gradient background the period and the match columns are searched with
// the background taken off the column means (removeBackground).
// REQUIRES: f.count() > 0, f.h == out.h.
Result<Analysis> analyseFrames(const FrameSet& f, Size out, std::FILE* debug);
// The same with the frames' tally already taken (and used up here).
Result<Analysis> analyseFrames(const FrameSet& f, FrameTally& t, Size out, std::FILE* debug);

// The ffmpeg arguments that read the analysis frames of `path` at tw x H.
std::vector<std::string> planFrameArgs(const std::string& path, int tw, int H, bool still = false);

// Reads up to 120 analysis frames through ffmpeg (which decodes no more than
// those); fails with "couldn't read the video" when not one whole frame
// arrives, with "ffmpeg failed: ..." (kind FfmpegFailed) when ffmpeg died
// after some, or with the start error.
// With `tally`, each frame is also added to it as it arrives.
Result<FrameSet> readPlanFrames(const std::string& ffmpeg, const std::string& path, bool still, int tw, int H,
                                FrameTally* tally = nullptr);

// The analysis frames of a source at the tile size of one output height,
// with their tally: all that the plans of every width of that height need
// from ffmpeg.
struct PlanFrames {
  FrameSet set;
  FrameTally tally;
};

// Reads the analysis frames of `src` (path, width, height) for outputs `h`
// rows high; fails as readPlanFrames does.
Result<PlanFrames> ReadPlanFrames(const std::string& ffmpeg, const VideoInfo& src, int h);

// Plans smart extend from frames read for `out.h` (they stay as they were).
// With VISTROPE_DEBUG set to a non-empty value, the period search's figures
// go to standard error.
Result<SmartPlan> PlanSmart(const PlanFrames& frames, Size out);

// Plans smart extend of `src` to `out`, whose sides are even and at least
// 16: ReadPlanFrames, then the plan. Runs ffmpeg once and takes some seconds.
Result<SmartPlan> PlanSmart(const std::string& ffmpeg, const VideoInfo& src, Size out);

}  // namespace gb::smart
