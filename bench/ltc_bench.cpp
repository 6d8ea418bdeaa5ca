// Speed of writing the timecode signal: one minute of LTC, to a real file in
// the temporary folder and to /dev/null (signal generation alone). Items are
// samples (48000 per second of signal).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "output/ltc.h"

namespace {

constexpr double kSeconds = 60;

void run(benchmark::State& state, const std::string& path, double fps) {
  for (auto _ : state) {
    auto r = gb::WriteLTC(path, "10:00:00:00", fps, kSeconds);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSeconds * 48000));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSeconds * 48000 * 2));
}

void BM_WriteLTC_File(benchmark::State& state, double fps) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("ltc-bench-" + std::to_string(::getpid()) + ".pcm"))
          .string();
  run(state, path, fps);
  std::remove(path.c_str());
}

void BM_WriteLTC_Null(benchmark::State& state, double fps) { run(state, "/dev/null", fps); }

void BM_ltcBits(benchmark::State& state) {
  int f = 0;
  for (auto _ : state) {
    auto bits = gb::ltcBits(30, true, 12, 34, 56, f);
    benchmark::DoNotOptimize(bits);
    f = (f + 1) % 30;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_WriteLTC_File, fps25, 25.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteLTC_File, fps29_97, 29.97)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteLTC_Null, fps25, 25.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteLTC_Null, fps29_97, 29.97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ltcBits);
