// Synthetic analysis frames for the smart extend tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>

#include "smart/plan.h"

namespace gb::test {

struct Px {
  uint8_t r = 0, g = 0, b = 0;
};

// `count` frames of w x h pixels, each pixel painted by `paint(frame, x, y)`.
inline smart::FrameSet paintFrames(int w, int h, int count, const std::function<Px(int, int, int)>& paint) {
  smart::FrameSet f;
  f.w = w;
  f.h = h;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> px(f.frameBytes());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        Px p = paint(i, x, y);
        size_t at = (static_cast<size_t>(y) * w + x) * 3;
        px[at] = p.r;
        px[at + 1] = p.g;
        px[at + 2] = p.b;
      }
    }
    f.frames.push_back(std::move(px));
  }
  return f;
}

inline Px grey(int v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)}; }

// A row of identical logos, `width` wide, every `period` columns starting at
// `first`, on the background `bg(x)`: each logo fills the middle 40 % of the rows with a
// pattern that changes across it, so no two of its columns look alike.
inline std::function<Px(int, int, int)> logoRow(int period, int first, int width, int h,
                                                std::function<Px(int)> bg) {
  return [=](int, int x, int y) -> Px {
    int dx = x - first;
    if (dx >= 0 && dx % period < width && y >= h * 3 / 10 && y < h * 7 / 10) {
      int v = 120 + (dx % period) * 37 % 130;
      return {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v)};
    }
    return bg(x);
  };
}

}  // namespace gb::test
