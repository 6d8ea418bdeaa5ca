// Raster work on preview pages and frames: the page image, filling it,
// pasting frame blocks onto it and the integer box filter that scales
// grabbed frames.
//
// Images: pages are RGBA, 4 bytes a pixel, fully opaque; frames are packed
// RGB, 3 bytes a pixel, rows top to bottom, no padding. Every function works
// only on its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/rgb.h"

namespace gb {

// An RGBA image, 4 bytes a pixel, rows top to bottom.
struct Image {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pix;

  // A w × h image, transparent black.
  static Image make(int w, int h);
  uint8_t* at(int x, int y) { return pix.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
  const uint8_t* at(int x, int y) const { return pix.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
};

// Sets every pixel to `c`, opaque (replacing, not blending).
void fillImage(Image& img, Rgb c);

// Copies the w × h block of `frame` (an RGB frame `frameW` pixels wide)
// starting at row 0 and column `srcX` onto `page` at (x, y), with alpha 255.
// Parts of the block outside the frame or the page are skipped.
void pasteRGB(Image& page, std::span<const uint8_t> frame, int frameW, int srcX, int w, int h, int x, int y);

// Scales an RGB frame of sw × sh to dw × dh with an integer box filter: each
// target pixel is the rounded mean of the source pixels of its box. Equal
// sizes give a copy of the frame.
std::vector<uint8_t> shrinkRGB(std::span<const uint8_t> frame, int sw, int sh, int dw, int dh);

}  // namespace gb
