#include "preview/repeat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "output/layout.h"

namespace gb {

namespace {

// Columns kept clear of the ends and of the background on either side of
// the repeated block: the RGB conversion reads chroma a few pixels either
// way, and the background's edge may move by a pixel to a chroma sample.
constexpr int kMargin = 16;

// Picture formats whose chroma is subsampled at most twice across (or not
// at all), as the ribbon's graph then keeps it. Others (4:1:1 DV, palettes)
// are grabbed whole, as the format the scaler picks for them isn't known.
bool chromaWithinTwo(std::string_view format) {
  constexpr std::array<std::string_view, 30> kKnown = {
      "yuv420p",  "yuvj420p", "yuv422p", "yuvj422p", "yuv444p", "yuvj444p", "yuva420p", "yuva422p",
      "yuva444p", "nv12",     "nv21",    "p010",     "p016",    "gbrp",     "gbrap",    "rgb24",
      "bgr24",    "rgba",     "bgra",    "argb",     "abgr",    "rgb0",     "bgr0",     "0rgb",
      "0bgr",     "rgb48",    "bgr48",   "rgba64",   "bgra64",  "gray"};
  return std::any_of(kKnown.begin(), kKnown.end(), [&](std::string_view k) { return format.starts_with(k); });
}

}  // namespace

std::optional<tileRepeat> tileRepeatOf(const VideoInfo& info, const previewItem& item) {
  if (item.Mode != FitMode::Center && item.Mode != FitMode::Cut) return std::nullopt;
  if (item.Size.w % 2 != 0 || !chromaWithinTwo(info.pixelFormat)) return std::nullopt;
  const Layout l = PlanLayout(info.width, info.height, item.Size, item.opt);
  if (l.Offset < 0 || l.TileW <= 0) return std::nullopt;
  // The shorter ribbon keeps a period clear of both margins even when its
  // last tile is cut short.
  const int fewest = 3 + (2 * kMargin + l.TileW - 1) / l.TileW;
  const int times = (l.Tiles - fewest) / 2;
  if (times < 1) return std::nullopt;
  tileRepeat r;
  r.period = 2 * l.TileW;
  r.times = times;
  r.keep = l.Offset + kMargin;
  r.grabbed = {item.Size.w - times * r.period, item.Size.h};
  return r;
}

std::vector<uint8_t> widenFrame(std::span<const uint8_t> narrow, const tileRepeat& r, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 3);
  const size_t inRow = size_t(r.grabbed.w) * 3, outRow = size_t(width) * 3;
  const size_t keep = size_t(r.keep) * 3, period = size_t(r.period) * 3;
  for (int y = 0; y < height && size_t(y + 1) * inRow <= narrow.size(); ++y) {
    const uint8_t* s = narrow.data() + size_t(y) * inRow;
    uint8_t* d = out.data() + size_t(y) * outRow;
    std::memcpy(d, s, keep);
    d += keep;
    for (int k = 0; k < r.times; ++k, d += period) std::memcpy(d, s + keep, period);
    std::memcpy(d, s + keep, inRow - keep);
  }
  return out;
}

}  // namespace gb
