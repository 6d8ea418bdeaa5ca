/*
 * Pixel work for preview pages: making and filling RGBA Images, pasting a clipped block of a
 * packed RGB frame onto one, and box-averaging an RGB frame down to a smaller size.
 */
#include "preview/raster.h"

#include <algorithm>

namespace gb {

Image Image::make(int w, int h) {
  Image img;
  // Negative sizes become 0, giving an empty image.
  img.w = std::max(w, 0);
  img.h = std::max(h, 0);
  img.pix.assign(size_t(img.w) * size_t(img.h) * 4, 0);
  return img;
}

void fillImage(Image& img, Rgb c) {
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    img.pix[i] = c.r;
    img.pix[i + 1] = c.g;
    img.pix[i + 2] = c.b;
    // Alpha is 255, so a filled page is opaque.
    img.pix[i + 3] = 255;
  }
}

void pasteRGB(Image& page, std::span<const uint8_t> frame, int frameW, int srcX, int w, int h, int x, int y) {
  if (frameW <= 0) return;
  // The frame's height comes from its byte count, so a short frame clips the rows pasted.
  int frameH = int(frame.size() / (size_t(frameW) * 3));
  // Clip the block to the frame and to the page, moving both corners alike.
  int x0 = std::max({0, -srcX, -x});
  int x1 = std::min({w, frameW - srcX, page.w - x});
  int y1 = std::min({h, frameH, page.h - y});
  int y0 = std::max(0, -y);
  for (int r = y0; r < y1; ++r) {
    const uint8_t* s = frame.data() + (size_t(r) * size_t(frameW) + size_t(srcX + x0)) * 3;
    uint8_t* d = page.at(x + x0, y + r);
    for (int k = x0; k < x1; ++k, s += 3, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  }
}

std::vector<uint8_t> shrinkRGB(std::span<const uint8_t> frame, int sw, int sh, int dw, int dh) {
  // Equal sizes return a plain copy.
  if (sw == dw && sh == dh) return {frame.begin(), frame.end()};
  if (dw <= 0 || dh <= 0) return {};
  std::vector<uint8_t> out(size_t(dw) * size_t(dh) * 3, 0);
  // Source rows actually in the frame (a short frame leaves its tail black).
  int haveH = sw > 0 ? int(std::min<size_t>(size_t(sh), frame.size() / (size_t(sw) * 3))) : 0;
  std::vector<int> xs0(static_cast<size_t>(dw)), xs1(static_cast<size_t>(dw));
  for (int j = 0; j < dw; ++j) {
    // Each target column covers a box of source columns: sw 3840 to dw 1920 gives column j the
    // source columns 2j and 2j+1. When enlarging, the max keeps at least one column.
    int x0 = int(int64_t(sw) * j / dw);
    int x1 = std::max(int(int64_t(sw) * (j + 1) / dw), x0 + 1);
    xs0[size_t(j)] = std::clamp(x0, 0, std::max(sw, 0));
    xs1[size_t(j)] = std::clamp(x1, 0, std::max(sw, 0));
  }
  std::vector<uint64_t> sums(size_t(sw > 0 ? sw : 0) * 3);
  for (int i = 0; i < dh; ++i) {
    int y0 = int(int64_t(sh) * i / dh);
    int y1 = std::max(int(int64_t(sh) * (i + 1) / dh), y0 + 1);
    // Rows past haveH are clipped away; an empty box gives n = 0, and its pixel stays black.
    y0 = std::clamp(y0, 0, haveH);
    y1 = std::clamp(y1, 0, haveH);
    // Column sums over the box's rows, then each target pixel adds its columns.
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = frame.data() + size_t(y) * size_t(sw) * 3;
      for (size_t k = 0; k < sums.size(); ++k) sums[k] += row[k];
    }
    uint8_t* o = out.data() + size_t(i) * size_t(dw) * 3;
    for (int j = 0; j < dw; ++j, o += 3) {
      // n is the number of source pixels in the box, so the result is their mean.
      uint64_t n = uint64_t(xs1[size_t(j)] - xs0[size_t(j)]) * uint64_t(y1 - y0);
      if (n == 0) continue;
      uint64_t r = 0, g = 0, b = 0;
      for (int x = xs0[size_t(j)]; x < xs1[size_t(j)]; ++x) {
        r += sums[size_t(x) * 3];
        g += sums[size_t(x) * 3 + 1];
        b += sums[size_t(x) * 3 + 2];
      }
      // Adding n/2 rounds to the nearest value instead of down.
      o[0] = uint8_t((r + n / 2) / n);
      o[1] = uint8_t((g + n / 2) / n);
      o[2] = uint8_t((b + n / 2) / n);
    }
  }
  return out;
}

}  // namespace gb
