#include "output/layout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace gb {

Json toJson(const Layout& l) {
  Json j = Json::object();
  j["tileW"] = l.TileW;
  j["tiles"] = l.Tiles;
  j["offset"] = l.Offset;
  j["gapEnd"] = l.GapEnd;
  if (l.Stretch != 0) j["stretch"] = jsonNumber(l.Stretch);
  return j;
}

int TileWidth(int sourceW, int sourceH, int outH) {
  double tw = std::round(static_cast<double>(sourceW) * outH / sourceH);
  // A source without a usable height gives no ratio; converting a value that
  // int cannot hold is undefined, so such values become the minimum of 1 and
  // huge ones are capped.
  if (!std::isfinite(tw) || tw < 1) return 1;
  if (tw > INT_MAX) return INT_MAX;
  return static_cast<int>(tw);
}

Layout PlanLayout(int sourceW, int sourceH, Size out, const Options& o) {
  const int tw = TileWidth(sourceW, sourceH, out.h);
  const int64_t W = out.w;
  Layout l;
  l.TileW = tw;
  switch (o.Fit) {
    case FitMode::Wrap: {
      int n = static_cast<int>(std::max(1.0, std::round(static_cast<double>(W) / tw)));
      l.Tiles = n;
      l.Stretch = static_cast<double>(W) / (static_cast<double>(tw) * n);
      return l;
    }
    case FitMode::Cut:
      l.Tiles = static_cast<int>(std::ceil(static_cast<double>(W) / tw));
      return l;
    case FitMode::Auto:
    case FitMode::Center:
    case FitMode::Smart:
      break;  // whole tiles, centred
  }
  int64_t n = W / tw;
  if (n == 0) {
    l.Tiles = 1;
    l.Offset = static_cast<int>((W - tw) / 2);
    return l;
  }
  int64_t rest = W - n * tw;
  l.Tiles = static_cast<int>(n);
  l.Offset = static_cast<int>(rest / 2);  // rest is never negative, so this rounds down
  l.GapEnd = static_cast<int>(rest - l.Offset);
  return l;
}

FitMode ResolveMode(int sourceW, int sourceH, Size out, const Options& o) {
  if (o.Fit != FitMode::Auto) return o.Fit;
  const int64_t tw = TileWidth(sourceW, sourceH, out.h);
  if (out.w == tw || out.w >= 2 * tw) return FitMode::Center;
  return FitMode::Smart;
}

}  // namespace gb
