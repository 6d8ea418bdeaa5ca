// What each stage of smart extend planning costs on frames already in memory,
// and what rebuilding one frame costs against a plain copy of its bytes.
//
// The frames are the largest the planner holds for a common case: 120 frames
// of a 1920 x 80 tile (a 1920 x 80 source planned for a 13408 x 80 ribbon),
// logos every 400 columns on a plain background with a bar that moves across
// them. Reading the frames through ffmpeg is not included. PlanSmart tallies
// each frame as it arrives (BM_TallyFrame, once per frame, while ffmpeg
// decodes the next); only the rest (BM_FinishAnalysis) waits for the last
// frame. The stage benchmarks take their own tally of the frames first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "smart/arrange.h"
#include "smart/blend.h"
#include "smart/plan.h"
#include "smart/render.h"

namespace gb::smart {
namespace {

constexpr int kW = 1920, kH = 80, kFrames = 120;
constexpr Size kOut{13408, 80};

const FrameSet& frames() {
  static const FrameSet f = [] {
    FrameSet f;
    f.w = kW;
    f.h = kH;
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> px(f.frameBytes());
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 3];
          int dx = (x - 150) % 400;
          bool logo = x >= 150 && dx < 120 && y >= 24 && y < 56;
          bool bar = y >= 4 && y < 10 && (x - i * 16) % 960 < 40;
          int v = logo ? 60 + dx * 37 % 180 : bar ? 240 : 30;
          p[0] = static_cast<uint8_t>(v);
          p[1] = static_cast<uint8_t>(v);
          p[2] = static_cast<uint8_t>(logo ? 255 - v : 90);
        }
      }
      f.frames.push_back(std::move(px));
    }
    return f;
  }();
  return f;
}

void BM_BackgroundProfile(benchmark::State& state) {
  const FrameSet& f = frames();
  for (auto _ : state) benchmark::DoNotOptimize(backgroundProfile(f));
}
BENCHMARK(BM_BackgroundProfile)->Unit(benchmark::kMillisecond);

void BM_ColumnStats(benchmark::State& state) {
  const FrameSet& f = frames();
  for (auto _ : state) benchmark::DoNotOptimize(columnStats(f));
}
BENCHMARK(BM_ColumnStats)->Unit(benchmark::kMillisecond);

void BM_FindPeriod(benchmark::State& state) {
  const ColumnStats s = columnStats(frames());
  for (auto _ : state) benchmark::DoNotOptimize(findPeriod(s, kH, nullptr));
}
BENCHMARK(BM_FindPeriod)->Unit(benchmark::kMillisecond);

void BM_AnalyseFrames(benchmark::State& state) {
  const FrameSet& f = frames();
  for (auto _ : state) benchmark::DoNotOptimize(analyseFrames(f, kOut, nullptr));
}
BENCHMARK(BM_AnalyseFrames)->Unit(benchmark::kMillisecond);

void BM_TallyFrame(benchmark::State& state) {
  const FrameSet& f = frames();
  FrameTally t(f.w, f.h);
  size_t i = 0;
  for (auto _ : state) t.add(f.frames[i++ % f.frames.size()]);
}
// As many frames as the planner reads: the tally keeps per-frame figures.
BENCHMARK(BM_TallyFrame)->Iterations(120)->Unit(benchmark::kMicrosecond);

void BM_FinishAnalysis(benchmark::State& state) {
  const FrameSet& f = frames();
  const FrameTally whole = tallyFrames(f);
  for (auto _ : state) {
    state.PauseTiming();
    FrameTally t = whole;  // the analysis uses its tally up
    state.ResumeTiming();
    benchmark::DoNotOptimize(analyseFrames(f, t, kOut, nullptr));
  }
}
BENCHMARK(BM_FinishAnalysis)->Unit(benchmark::kMillisecond);

void BM_Arrange(benchmark::State& state) {
  auto a = analyseFrames(frames(), kOut, nullptr);
  if (!a) {
    state.SkipWithError(a.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(arrange(*a));
}
BENCHMARK(BM_Arrange)->Unit(benchmark::kMillisecond);

// Plans for the frames above: whole columns only (a width that whole
// repeats reach exactly), resized to 13408 (the gaps here are too busy to
// absorb the rest), and resized with the gradient correction.
SmartPlan benchPlan(int kind) {
  auto a = analyseFrames(frames(), kOut, nullptr);
  if (kind == 0) a->OW = kW + 29 * a->segment;
  auto p = arrange(*a);
  p->Gradient = kind == 2;
  return *p;
}

// Rebuilding one frame of about 13408 x 80 with `render`; bytes processed
// are the output's.
template <class Render>
void renderFrames(benchmark::State& state, const SmartPlan& p, Render render) {
  const std::vector<uint8_t>& src = frames().frames[0];
  std::vector<uint8_t> out(static_cast<size_t>(p.OutW) * p.H * 3);
  state.SetLabel(p.Describe());
  for (auto _ : state) {
    render(src, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_RenderSmartFrame(benchmark::State& state) {
  const SmartPlan p = benchPlan(static_cast<int>(state.range(0)));
  renderFrames(state, p, [&p](const std::vector<uint8_t>& src, std::vector<uint8_t>& out) {
    renderSmartFrame(p, src, out);
  });
}
BENCHMARK(BM_RenderSmartFrame)
    ->DenseRange(0, 2)
    ->ArgName("whole/resized/gradient")
    ->Unit(benchmark::kMicrosecond);

// The same with each blend path (renderSmartFrame takes the fastest the
// processor runs): 0 generic, 1 AVX2, 2 AVX-512.
void BM_RenderSmartFramePath(benchmark::State& state) {
  const SmartPlan p = benchPlan(static_cast<int>(state.range(0)));
  const auto path = static_cast<blend::Path>(state.range(1));
  if (!blend::available(path)) {
    state.SkipWithError("this processor can't run the path");
    return;
  }
  renderFrames(state, p, [&p, path](const std::vector<uint8_t>& src, std::vector<uint8_t>& out) {
    blend::renderWith(path, p, src, out);
  });
}
BENCHMARK(BM_RenderSmartFramePath)
    ->ArgsProduct({{1, 2}, {0, 1, 2}})
    ->ArgNames({"resized/gradient", "path"})
    ->Unit(benchmark::kMicrosecond);

// The yardstick: copying the same number of output bytes.
void BM_PlainCopy(benchmark::State& state) {
  std::vector<uint8_t> from(static_cast<size_t>(kOut.w) * kOut.h * 3, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(to.size()));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gb::smart
