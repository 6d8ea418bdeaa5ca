// The drawing work of a preview still beside its frame grabs: the box filter
// that scales grabbed frames, and the PNG encoding of a full 1920 × 1080
// page at both settings (and, for comparison, libspng's fastest level with
// every row filter tried, which the fastest setting does not do).
//
// Frames come from ffmpeg's testsrc2 pattern (gradients, text, motion
// detail), grabbed once, so the encoder sees picture content, not noise.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "preview/grab.h"
#include "preview/layout.h"
#include "preview/page.h"
#include "preview/png.h"
#include "preview/raster.h"
#include "process/child.h"

namespace gb {
namespace {

std::string ffmpeg() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  return findOnPath("ffmpeg");
}

std::vector<uint8_t> pattern(int w, int h) {
  auto f = grabRGB(ffmpeg(),
                   {"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:d=1", w, h), "-frames:v", "1", "-f",
                    "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                   size_t(w) * size_t(h) * 3);
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().message.c_str());
    std::exit(1);
  }
  return *f;
}

// A page as a busy job draws it: a 13408 × 80 ribbon (strip and 7 rows), a
// 4000 × 120 one and five 1920 × 90 boards.
const Image& busyPage() {
  static const Image page = [] {
    std::vector<previewItem> items;
    auto add = [&](int w, int h, std::string label) {
      previewItem it;
      it.Size = {w, h};
      it.Mode = gb::FitMode::Center;
      it.Detail = "94 whole tiles of 142 px, background at the ends";
      it.Label = std::move(label);
      items.push_back(std::move(it));
    };
    add(13408, 80, "North stand ribbon");
    add(4000, 120, "Upper tier");
    for (int i = 0; i < 5; ++i) add(1920, 90, "Field board " + std::to_string(i + 1));
    int pages = layoutPreview(items);
    Image img = previewBase(items, 0, pages, "promo_final_v3", "at 12.5 s");
    for (const previewItem& it : items) {
      if (it.Page != 0) continue;
      std::vector<uint8_t> frame = pattern(it.Size.w, it.Size.h);
      pvGeometry g = it.geometry();
      pvRects r = it.rects();
      if (r.strip) {
        auto strip = shrinkRGB(frame, g.sw, g.sh, r.strip->W, r.strip->H);
        pasteRGB(img, strip, r.strip->W, 0, r.strip->W, r.strip->H, r.strip->X, r.strip->Y);
      }
      for (const pvRect& row : r.rows) pasteRGB(img, frame, g.sw, row.SrcX, row.W, row.H, row.X, row.Y);
    }
    return img;
  }();
  return page;
}

void BM_ShrinkToPage(benchmark::State& state) {
  // A 4000 × 2000 output drawn at 48 %: 1920 × 960.
  static const std::vector<uint8_t> frame = pattern(4000, 2000);
  for (auto _ : state) benchmark::DoNotOptimize(shrinkRGB(frame, 4000, 2000, 1920, 960));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_ShrinkToPage)->Unit(benchmark::kMillisecond);

void BM_ShrinkOverviewStrip(benchmark::State& state) {
  static const std::vector<uint8_t> frame = pattern(13408, 80);
  for (auto _ : state) benchmark::DoNotOptimize(shrinkRGB(frame, 13408, 80, 1920, 12));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_ShrinkOverviewStrip)->Unit(benchmark::kMillisecond);

void BM_EncodePage(benchmark::State& state) {
  const Image& page = busyPage();
  PngLevel level = state.range(0) == 0 ? PngLevel::Fastest : PngLevel::Default;
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodePNG(page.pix, page.w, page.h, level);
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_EncodePage)->Arg(0)->Arg(1)->ArgNames({"default"})->Unit(benchmark::kMillisecond);

// libspng at level 1 choosing among all row filters, as a reference for the
// fastest setting's single Sub filter.
void BM_EncodePageLevel1AllFilters(benchmark::State& state) {
  const Image& page = busyPage();
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_ihdr ihdr{};
    ihdr.width = uint32_t(page.w);
    ihdr.height = uint32_t(page.h);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx.get(), &ihdr);
    spng_encode_image(ctx.get(), page.pix.data(), page.pix.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    int err = 0;
    void* buf = spng_get_png_buffer(ctx.get(), &bytes, &err);
    std::free(buf);
  }
  state.counters["png_kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_EncodePageLevel1AllFilters)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gb
