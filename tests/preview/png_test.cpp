/*
 * Checks the PNG encoder by decoding its output with libspng and comparing pixels byte for byte. A
 * deterministic test picture is encoded at each compression level and decoded back to RGBA8. The
 * test then compares its size, pixels and stored colour type. A second test compares output sizes
 * between the two levels on a mostly flat page. A third checks that a buffer whose length is not
 * width × height × 4 is refused.
 */
#include "preview/png.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace gb {
namespace {

// Holds what decode() read back: the dimensions, the header's colour type (-1 until read) and the
// pixels expanded to 8-bit RGBA.
struct Decoded {
  int w = 0, h = 0;
  int colorType = -1;
  std::vector<uint8_t> rgba;
};

// Always asks spng for RGBA8, so an RGB file comes back with alpha 255 and can still equal the
// source buffer. Failures are EXPECTs rather than ASSERTs, so the remaining steps still run.
Decoded decode(const std::string& png) {
  Decoded d;
  // The deleter frees the spng context on every return path.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  EXPECT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  EXPECT_EQ(ihdr.bit_depth, 8);
  d.colorType = ihdr.color_type;
  size_t size = 0;
  // For RGBA8 the size is width × height × 4, e.g. 37 × 23 gives 3404 bytes.
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), 0);
  d.w = int(ihdr.width);
  d.h = int(ihdr.height);
  d.rgba.resize(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), d.rgba.data(), size, SPNG_FMT_RGBA8, 0), 0);
  return d;
}

// A picture with smooth gradients, hard edges, noise and partial alpha in
// its first row (or none).
std::vector<uint8_t> picture(int w, int h, bool opaque = false) {
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A linear congruential step with a fixed seed, so the noise in the blue channel is the same
      // on every run.
      seed = seed * 1103515245 + 12345;
      uint8_t* q = p.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      // Red ramps from 0 to 255 across each row. For w = 37 and x = 36 it gives 36 × 255 / 36 =
      // 255. max(w − 1, 1) keeps w = 1 from dividing by zero.
      q[0] = uint8_t(x * 255 / std::max(w - 1, 1));
      // A hard edge at mid-row.
      q[1] = x < w / 2 ? 14 : 236;
      q[2] = uint8_t(seed >> 24);
      // Only row 0 is half transparent, so a non-opaque picture still needs its alpha channel.
      q[3] = y == 0 && !opaque ? 128 : 255;
    }
  return p;
}

TEST(EncodePNG, RoundTripsExactly) {
  struct Case {
    int w, h;
    PngLevel level;
    bool opaque;
  };
  // Covers both levels, the smallest image and very wide two-row images, each with and without
  // transparency.
  const Case cases[] = {{37, 23, PngLevel::Fastest, false}, {37, 23, PngLevel::Default, false},
                        {1, 1, PngLevel::Fastest, false},   {1920, 2, PngLevel::Default, false},
                        {37, 23, PngLevel::Fastest, true},  {1920, 2, PngLevel::Default, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> img = picture(c.w, c.h, c.opaque);
    auto png = encodePNG(img, c.w, c.h, c.level);
    ASSERT_TRUE(png) << png.error().message;
    // The eight-byte PNG signature must lead the output.
    ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    Decoded d = decode(*png);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    // Exact equality: the encoding must be lossless.
    EXPECT_EQ(d.rgba, img) << c.w << "x" << c.h;
    // An opaque picture is stored without its alpha channel.
    EXPECT_EQ(d.colorType, c.opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  }
}

TEST(EncodePNG, DefaultIsSmallerOnFlatPages) {
  // A dark page with a few bands compresses better at the default level.
  std::vector<uint8_t> img(size_t(1920) * 200 * 4);
  for (size_t i = 0; i < img.size(); i += 4) {
    // Each pixel takes 4 bytes, so i / 4 is the pixel index within 1920-wide rows.
    size_t y = i / 4 / 1920, x = i / 4 % 1920;
    // Rows 20–39, 80–99 and 140–159 carry busy bands; every other row is a flat dark colour.
    bool band = (y / 20) % 3 == 1;
    img[i] = band ? uint8_t(x % 251) : 14;
    img[i + 1] = band ? uint8_t(x / 8) : 15;
    img[i + 2] = 18;
    img[i + 3] = 255;
  }
  auto fast = encodePNG(img, 1920, 200, PngLevel::Fastest);
  auto def = encodePNG(img, 1920, 200, PngLevel::Default);
  ASSERT_TRUE(fast && def);
  // LE, so equal sizes also pass.
  EXPECT_LE(def->size(), fast->size());
  EXPECT_EQ(decode(*fast).rgba, img);
  EXPECT_EQ(decode(*def).rgba, img);
}

TEST(EncodePNG, RejectsSizeMismatch) {
  std::vector<uint8_t> img(10 * 4);
  // 40 bytes cannot be 3 × 3 × 4 = 36.
  auto r = encodePNG(img, 3, 3, PngLevel::Fastest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "png: 40 bytes are not a 3 × 3 RGBA image");
  // An empty 0 × 0 image is refused as well.
  EXPECT_FALSE(encodePNG({}, 0, 0, PngLevel::Default));
}

}  // namespace
}  // namespace gb
