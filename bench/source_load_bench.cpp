// Loading a 4K60 H.264 video as the page does (probe, background and
// scroll detection), against ffmpeg's own decode of the pictures the
// analysis needs: the same decoder settings, the first minute, into
// nothing. Reports the ratio (goal: at most 1.2) and the load's wall time
// (goal: under 10 s for 21 s of 4K60 on a quiet 2-core machine), beside a
// full decode for reference.
//
// The source is made once with ffmpeg and kept in the temporary folder:
// testsrc2 at 3840 × 2160, 60 fps, GB_4K_SECONDS long (21 by default),
// encoded with B-frames and CABAC as cameras and editors deliver it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/detect.h"
#include "analysis/probe.h"
#include "process/child.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ffmpeg() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  return findOnPath("ffmpeg");
}

int seconds() {
  const char* env = std::getenv("GB_4K_SECONDS");
  return env && *env ? std::atoi(env) : 21;
}

const std::string& source() {
  static const std::string path = [] {
    fs::path dir = fs::temp_directory_path() / "glimmerband-bench";
    fs::create_directories(dir);
    fs::path out = dir / fmt::format("load-4k60-{}s.mp4", seconds());
    if (!fs::exists(out)) {
      fs::path tmp = dir / "load-4k60.tmp.mp4";
      auto r = runCapture(ffmpeg(), {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     fmt::format("testsrc2=s=3840x2160:r=60:d={}", seconds()), "-c:v",
                                     "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p", tmp.string()});
      if (!r || r->status != 0) {
        std::fprintf(stderr, "making the bench source failed: %s\n",
                     r ? r->err.c_str() : r.error().message.c_str());
        std::exit(1);
      }
      fs::rename(tmp, out);
    }
    return out.string();
  }();
  return path;
}

double wall(auto&& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Load4K60(benchmark::State& state) {
  const std::string& path = source();
  double needed = 0, full = 0, load = 0;
  for (auto _ : state) {
    // The pictures the analysis needs, decoded as the detection decodes them.
    needed += wall([&] {
      std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
      std::vector<std::string> decode = largeDecodeArgs();
      args.insert(args.end(), decode.begin(), decode.end());
      args.insert(args.end(), {"-i", path, "-t", "60", "-f", "null", "-"});
      auto r = runCapture(ffmpeg(), args);
      benchmark::DoNotOptimize(r);
    });
    full += wall([&] {
      auto r = runCapture(
          ffmpeg(), {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-t", "60", "-f", "null", "-"});
      benchmark::DoNotOptimize(r);
    });
    load += wall([&] {
      auto r = probePath(ffmpeg(), path);
      if (!r) state.SkipWithError("loading failed");
    });
  }
  double n = static_cast<double>(state.iterations());
  state.counters["load_s"] = load / n;
  state.counters["needed_decode_s"] = needed / n;
  state.counters["full_decode_s"] = full / n;
  state.counters["load_per_needed_decode"] = load / needed;
  state.counters["load_per_full_decode"] = load / full;
}
BENCHMARK(BM_Load4K60)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace gb
