// Decoding PNG files in tests, to look at what the program drew.
#pragma once

#include <spng.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gb::test {

// If any libspng step fails before decoding, ok stays false, w and h stay 0 and rgba stays empty.
struct DecodedPNG {
  bool ok = false;
  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgba;  // 4 bytes a pixel

  // Pixels are stored row by row, so pixel (x, y) starts at byte (y × w + x) × 4.
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
};

inline DecodedPNG decodePNG(const std::string& png) {
  DecodedPNG d;
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr{};
  size_t size = 0;
  if (!ctx || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return d;
  d.w = int(ihdr.width);
  d.h = int(ihdr.height);
  d.rgba.resize(size);
  // The image is always decoded as RGBA8. The width and height are already set here, even if this
  // last decode fails and leaves ok false.
  d.ok = spng_decode_image(ctx.get(), d.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  return d;
}

}  // namespace gb::test
