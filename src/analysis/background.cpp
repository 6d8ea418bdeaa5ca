/*
 * Turns a source into its background colour: DetectBackground starts ffmpeg with backgroundArgs,
 * readBackground feeds each whole frame to BorderHistogram::addFrame, and backgroundColour checks
 * the run and converts the dominant YUV sample to "#RRGGBB". detect.cpp reuses backgroundOutput
 * and readBackground on a shared run, reading the second stream.
 */
#include "analysis/background.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "analysis/probe.h"
#include "process/ffmpeg_run.h"

namespace gb {

namespace {

constexpr uint32_t fineKey(uint32_t y, uint32_t cb, uint32_t cr) { return y << 16 | cb << 8 | cr; }

constexpr uint32_t coarseOf(uint32_t fine) {
  // Shifting by 18, 10 and 2 drops each sample's low two bits: Y=128, Cb=64, Cr=195 give 32, 16,
  // 48, packed as 32<<12 | 16<<6 | 48.
  return (fine >> 18 & 0x3f) << 12 | (fine >> 10 & 0x3f) << 6 | (fine >> 2 & 0x3f);
}

uint8_t toByte(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// The key with the highest count among those `keep` accepts; the lowest such
// key on a tie. Returns false when none is accepted.
template <class Keep>
bool mostCommon(const std::unordered_map<uint32_t, uint32_t>& h, Keep keep, uint32_t& best) {
  uint32_t bestCount = 0;
  for (const auto& [key, count] : h) {
    if (!keep(key)) continue;
    // Every stored count is at least 1, so the first accepted key always beats bestCount 0, and
    // the caller's starting value of best is never compared.
    if (count > bestCount || (count == bestCount && key < best)) {
      best = key;
      bestCount = count;
    }
  }
  return bestCount > 0;
}

}  // namespace

Rgb yuv601ToRGB(int y, int cb, int cr) {
  // For Y=235, Cb=Cr=128: yy = 219 * 1.164383 ≈ 255.0 and u = v = 0, so every channel rounds to
  // 255.
  double yy = (y - 16) * 1.164383;
  double u = cb - 128;
  double v = cr - 128;
  double r = yy + 1.596027 * v;
  double g = (yy - 0.391762 * u) - 0.812968 * v;
  double b = 2.017232 * u + yy;
  return {toByte(r), toByte(g), toByte(b)};
}

std::string hexColour(Rgb c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

void BorderHistogram::addFrame(std::span<const uint8_t> frame) {
  constexpr int w = kBackgroundWidth, h = kBackgroundHeight;
  const uint8_t* ys = frame.data();
  const uint8_t* cbs = ys + kBackgroundPlaneBytes;
  const uint8_t* crs = cbs + kBackgroundPlaneBytes;
  auto add = [&](size_t at) {
    uint32_t key = fineKey(ys[at], cbs[at], crs[at]);
    ++fine_[key];
    ++coarse_[coarseOf(key)];
  };
  for (int r = 0; r < h; ++r) {
    size_t row = static_cast<size_t>(r) * w;
    // These four columns of rows 0 and h-1 are added again by the row loop below.
    for (int c : {0, 1, w - 2, w - 1}) add(row + static_cast<size_t>(c));
  }
  for (int c = 0; c < w; ++c) {
    add(static_cast<size_t>(c));
    add(static_cast<size_t>(h - 1) * w + static_cast<size_t>(c));
  }
  ++frames_;
}

Yuv BorderHistogram::dominant() const {
  // On empty histograms both searches fail and the zero keys give Yuv{0, 0, 0}.
  uint32_t family = 0;
  mostCommon(
      coarse_, [](uint32_t) { return true; }, family);
  uint32_t key = 0;
  // Only fine keys in the winning family compete, so a single exact value outside it never wins,
  // however frequent.
  mostCommon(
      fine_, [family](uint32_t k) { return coarseOf(k) == family; }, key);
  return {static_cast<int>(key >> 16 & 0xff), static_cast<int>(key >> 8 & 0xff),
          static_cast<int>(key & 0xff)};
}

std::string backgroundFilter(bool still) {
  // The fps filter makes no frame at all from a one-picture input.
  return fmt::format(
      "{}scale={}:{}:flags=neighbor+accurate_rnd+full_chroma_int+full_chroma_inp:out_color_matrix=bt601:"
      "out_range=tv,format=yuv444p",
      still ? "" : "fps=2,", kBackgroundWidth, kBackgroundHeight);
}

std::vector<std::string> backgroundOutput(bool still, const std::string& pipe) {
  // At two frames a second, 60 frames span 30 s; -t 120 bounds the output duration.
  return {"-t", "120",      "-vf", backgroundFilter(still), "-frames:v", still ? "1" : "60",
          "-f", "rawvideo", pipe};
}

std::vector<std::string> backgroundArgs(const std::string& path, bool still) {
  std::vector<std::string> a = quietArgs();
  a.insert(a.end(), {"-i", path});
  std::vector<std::string> out = backgroundOutput(still);
  a.insert(a.end(), out.begin(), out.end());
  return a;
}

BorderHistogram readBackground(FFmpegRun& run, bool second) {
  BorderHistogram hist;
  std::vector<uint8_t> frame(kBackgroundFrameBytes);
  while (run.readFrame(frame, second)) hist.addFrame(frame);
  return hist;
}

Result<std::string> backgroundColour(const BorderHistogram& hist, const Status& run) {
  // Checked before dominant(), which needs at least one frame.
  if (auto st = framesRead(run, hist.frames(), "could not read frames"); !st)
    return std::unexpected(st.error());
  Yuv c = hist.dominant();
  return hexColour(yuv601ToRGB(c.y, c.cb, c.cr));
}

Result<std::string> DetectBackground(const std::string& ffmpeg, const VideoInfo& info) {
  auto run = FFmpegRun::start({}, ffmpeg, backgroundArgs(info.path, info.still));
  if (!run) return std::unexpected(run.error());
  BorderHistogram hist = readBackground(*run);
  return backgroundColour(hist, run->status("ffmpeg failed"));
}

}  // namespace gb
