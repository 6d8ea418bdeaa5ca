#include "preview/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace gb {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

}  // namespace

Result<std::string> encodePNG(std::span<const uint8_t> rgba, int w, int h, PngLevel level) {
  if (w <= 0 || h <= 0 || rgba.size() != size_t(w) * size_t(h) * 4)
    return fail(ErrorKind::Internal, "png: {} bytes are not a {} × {} RGBA image", rgba.size(), w, h);
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail(ErrorKind::Internal, "png: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // An opaque image is stored without its alpha: a quarter less to compress.
  bool opaque = true;
  for (size_t i = 3; i < rgba.size() && opaque; i += 4) opaque = rgba[i] == 255;
  std::vector<uint8_t> rgb;
  std::span<const uint8_t> pix = rgba;
  if (opaque) {
    rgb.resize(size_t(w) * size_t(h) * 3);
    for (size_t i = 0, o = 0; i < rgba.size(); i += 4, o += 3) {
      rgb[o] = rgba[i];
      rgb[o + 1] = rgba[i + 1];
      rgb[o + 2] = rgba[i + 2];
    }
    pix = rgb;
  }
  if (level == PngLevel::Fastest) {
    // zlib's fastest level; the Sub filter alone keeps most of the gain on
    // photographic rows at a fraction of the cost of trying every filter.
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    // (Run-length and Huffman-only strategies were measured slower here:
    // their larger output costs more than the matching they save.)
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  } else {
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
  }
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(w);
  ihdr.height = uint32_t(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return fail(ErrorKind::Internal, "png: {}", spng_strerror(e));
  if (int e = spng_encode_image(ctx.get(), pix.data(), pix.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return fail(ErrorKind::Internal, "png: {}", spng_strerror(e));
  size_t len = 0;
  int e = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &e);
  if (!buf) return fail(ErrorKind::Internal, "png: {}", spng_strerror(e ? e : SPNG_EINTERNAL));
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

}  // namespace gb
