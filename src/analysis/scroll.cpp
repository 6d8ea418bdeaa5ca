/*
 * Decides whether a video scrolls sideways by having ffmpeg reduce its first minute to 12-row grey
 * strips and comparing neighbouring kept strips. DetectScroll picks rate, step and width, starts
 * ffmpeg with scrollArgs, keeps every step-th frame through readScrollFrames and passes them with
 * the run's status to scrollResult. scrollFromFrames walks frame pairs at a stride, skips pairs
 * that barely change, finds each moving pair's best shift and records its wrap error. decideScroll
 * then judges the records against their median shift.
 */
#include "analysis/scroll.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "analysis/probe.h"
#include "process/ffmpeg_run.h"

namespace gb {

namespace {

// A pair whose mean grey change is below this is still and is not counted.
constexpr double kMovingDiff = 0.8;
// A shift must remove at least 40 % of the unshifted difference.
constexpr double kShiftGain = 0.6;

}  // namespace

int scrollWidth(int sourceWidth) {
  int w = std::min(sourceWidth, kScrollMaxWidth);
  // Example: a 1280-wide source gives 960; a 719-wide one gives 718.
  return w % 2 != 0 ? w - 1 : w;
}

double scrollRate(double fps) { return fps > 0 ? fps : 25; }

// Example: 30 fps gives 6, so kept frames are 0.2 s apart; 25 fps gives 5; 2 fps gives round(0.4)
// = 0, raised to 1.
int scrollStep(double fps) { return std::max(1, static_cast<int>(std::round(scrollRate(fps) * 0.2))); }

// Example: 121 kept frames give 120 pairs at stride 1; 400 give (400 + 118) / 120 = 4, so pairs
// start at 0, 4, 8 … 396, which is 100 pairs.
int pairStride(int keptFrames) { return keptFrames - 1 <= 120 ? 1 : (keptFrames + 118) / 120; }

double shiftCost(std::span<const uint8_t> a, std::span<const uint8_t> b, int w, int rows, int s) {
  int overlap = w - std::abs(s);
  // Infinity never wins the strict comparison in searchShift, so a shift leaving too little
  // overlap can't be chosen.
  if (overlap <= 0 || overlap < w / 2) return std::numeric_limits<double>::infinity();
  // Columns j of B from `lo` on meet columns j + s of A.
  int lo = s > 0 ? 0 : -s;
  int64_t sum = 0;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* pa = a.data() + static_cast<ptrdiff_t>(r) * w + lo + s;
    const uint8_t* pb = b.data() + static_cast<ptrdiff_t>(r) * w + lo;
    // A row sum of up to 960 columns of 255 fits an int, which keeps the
    // loop a plain vectorisable sum of absolute differences.
    int rowSum = 0;
    for (int j = 0; j < overlap; ++j) rowSum += std::abs(int{pa[j]} - int{pb[j]});
    sum += rowSum;
  }
  // Dividing by rows times overlap makes shifts with different overlaps comparable.
  return static_cast<double>(sum) / (static_cast<double>(rows) * overlap);
}

double wrapCost(std::span<const uint8_t> a, std::span<const uint8_t> b, int w, int rows, int s) {
  int64_t sum = 0, count = 0;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* pa = a.data() + static_cast<ptrdiff_t>(r) * w;
    const uint8_t* pb = b.data() + static_cast<ptrdiff_t>(r) * w;
    for (int k = 0; k < w; ++k) {
      int from = k + s;
      // Example with w 960 and s 3: column 958 has partner 961, which wraps to A's column 1;
      // columns 0..956 are skipped.
      if (from >= 0 && from < w) continue;
      from = ((from % w) + w) % w;
      sum += std::abs(int{pa[from]} - int{pb[k]});
      ++count;
    }
  }
  return count == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(count);
}

ShiftSearch searchShift(std::span<const uint8_t> a, std::span<const uint8_t> b, int w, int rows, double e0) {
  ShiftSearch best{0, e0};
  // With a reach of a quarter width every tried overlap is at least three quarters of w, so no
  // tried shift costs infinity; shift 0 is skipped because e0 already stands for it.
  int reach = w / 4;
  for (int s = -reach; s <= reach; ++s) {
    if (s == 0) continue;
    double cost = shiftCost(a, b, w, rows, s);
    if (cost < best.cost) best = {s, cost};
  }
  return best;
}

ScrollInfo decideScroll(std::span<const ShiftPair> records, int moving, int w, int sourceWidth, double rate,
                        int step) {
  if (moving == 0 || records.size() < 3) return {};
  std::vector<int> shifts;
  shifts.reserve(records.size());
  for (const auto& p : records) shifts.push_back(p.d);
  std::sort(shifts.begin(), shifts.end());
  // The upper median for an even count: sorted shifts 2, 3, 3, 9 give x = 3. With x = 3 the
  // tolerance is max(1.5, 0.75) = 1.5, accepting 2 to 4; with x = 20 it is 5.
  int x = shifts[shifts.size() / 2];
  double tolerance = std::max(1.5, 0.25 * std::abs(x));

  int consistent = 0;
  double sumWrap = 0, sumE = 0;
  for (const auto& p : records) {
    if (std::abs(p.d - x) > tolerance) continue;
    ++consistent;
    sumWrap += p.wrapErr;
    sumE += p.e;
  }
  ScrollInfo info;
  // The share is taken over all moving pairs, including those for which no shift helped, so a few
  // agreeing pairs among many unexplained changes stay below 0.5.
  info.share = static_cast<double>(consistent) / moving;
  if (consistent < 3 || info.share < 0.5) return info;
  info.scrolling = true;
  info.direction = x < 0 ? "right" : "left";
  // x is analysis pixels per kept interval; scaled to source width and divided by step / rate
  // seconds. Example: source 1920, w 960, x 4, step 5 at 25 fps gives 8 source pixels per 0.2 s,
  // so 40 px/s.
  info.speed = std::round(static_cast<double>(sourceWidth) * std::abs(x) / w / (step / rate));
  // The wrapped columns may differ by up to 4 grey levels more than twice the mean error of the
  // matched columns, which absorbs noise that is already there.
  info.seamless = sumWrap / consistent <= 4 + 2 * (sumE / consistent);
  return info;
}

ScrollInfo scrollFromFrames(std::span<const uint8_t> kept, int w, int sourceWidth, double rate, int step) {
  size_t frameBytes = static_cast<size_t>(w) * kScrollRows;
  int frames = static_cast<int>(kept.size() / frameBytes);
  // Fewer than three frames give fewer than two pairs, never the three records decideScroll needs.
  if (frames < 3) return {};
  auto frame = [&](int i) { return kept.subspan(static_cast<size_t>(i) * frameBytes, frameBytes); };

  std::vector<ShiftPair> records;
  int moving = 0;
  int stride = pairStride(frames);
  for (int g = 0; g + 1 < frames; g += stride) {
    auto a = frame(g), b = frame(g + 1);
    double e0 = shiftCost(a, b, w, kScrollRows, 0);
    // A pair that barely changes is skipped and not counted as moving, so still stretches don't
    // lower the share.
    if (e0 < kMovingDiff) continue;
    ++moving;
    ShiftSearch best = searchShift(a, b, w, kScrollRows, e0);
    // The shift must cut the unshifted difference below 60 % to count as movement rather than
    // noise.
    if (best.shift != 0 && best.cost < kShiftGain * e0) {
      records.push_back({best.shift, best.cost, e0, wrapCost(a, b, w, kScrollRows, best.shift)});
    }
  }
  return decideScroll(records, moving, w, sourceWidth, rate, step);
}

Result<ScrollInfo> scrollResult(std::span<const uint8_t> kept, int w, int sourceWidth, double rate, int step,
                                const Status& run) {
  // A source ffmpeg can't read at all gives no frames and is not scrolling.
  const auto frames = static_cast<int64_t>(kept.size() / (static_cast<size_t>(w) * kScrollRows));
  if (auto st = framesRead(run, frames, {}); !st) return std::unexpected(st.error());
  return scrollFromFrames(kept, w, sourceWidth, rate, step);
}

std::string scrollFilter(int w) { return fmt::format("scale={}:{}:flags=area,format=gray", w, kScrollRows); }

std::vector<std::string> scrollOutput(int w, const std::string& pipe, double rate) {
  std::string vf = rate > 0 ? fmt::format("fps={},{}", rate, scrollFilter(w)) : scrollFilter(w);
  // "-an" keeps sound out of the pipe, so only picture bytes arrive, w × 12 gray bytes per frame.
  return {"-t", "60", "-an", "-vf", vf, "-f", "rawvideo", pipe};
}

std::vector<std::string> scrollArgs(const std::string& path, int w) {
  std::vector<std::string> a = quietArgs();
  a.insert(a.end(), {"-i", path});
  std::vector<std::string> out = scrollOutput(w);
  a.insert(a.end(), out.begin(), out.end());
  return a;
}

std::vector<uint8_t> readScrollFrames(FFmpegRun& run, int w, int step,
                                      const std::function<void(int)>& onFrame) {
  size_t frameBytes = static_cast<size_t>(w) * kScrollRows;
  // Kept frames are read straight into their place; the others go through
  // one reused buffer.
  std::vector<uint8_t> kept;
  std::vector<uint8_t> skipped(frameBytes);
  for (int i = 0;; ++i) {
    bool keep = i % step == 0;
    // Space for a kept frame is added before the read so it lands in place; on a failed read it is
    // taken back, leaving `kept` a whole number of frames.
    if (keep) kept.resize(kept.size() + frameBytes);
    std::span<uint8_t> into = keep ? std::span(kept).last(frameBytes) : std::span(skipped);
    if (!run.readFrame(into)) {
      if (keep) kept.resize(kept.size() - frameBytes);
      break;
    }
    // The count covers every decoded frame, kept or skipped.
    if (onFrame) onFrame(i + 1);
  }
  return kept;
}

Result<ScrollInfo> DetectScroll(const std::string& ffmpeg, const VideoInfo& info) {
  if (info.width < 16 || info.height < 1) return fail(ErrorKind::Invalid, "no picture");
  // A still picture has nothing to scroll, so ffmpeg is not started for it.
  if (info.still) return ScrollInfo{};
  double rate = scrollRate(info.fps);
  int step = scrollStep(info.fps);
  int w = scrollWidth(info.width);

  auto run = FFmpegRun::start({}, ffmpeg, scrollArgs(info.path, w));
  if (!run) return std::unexpected(run.error());
  std::vector<uint8_t> kept = readScrollFrames(*run, w, step);
  // The status is taken after reading has reached the end of the stream.
  return scrollResult(kept, w, info.width, rate, step, run->status("ffmpeg failed"));
}

}  // namespace gb
