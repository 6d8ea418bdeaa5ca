// What background and scroll detection cost beyond ffmpeg's own decoding.
//
// For each detector three figures on the same source: ffmpeg decoding into
// the pipe with the detector's exact arguments while we read and drop the
// frames ("Decode"), the full detector ("Detect"), and the analysis alone on
// frames decoded once beforehand ("Kernel"). Kernel ÷ Decode is the share
// the analysis adds. Times are wall-clock, since the decoding happens in a
// child process.
//
// BM_LoadingVsDecode compares loading a video as the page does (probe and
// both detections) with ffmpeg's own decode of the same file.
//
// The source is made once with ffmpeg and kept in the temporary folder: a
// 1920 × 240 band that scrolls while its picture changes (every frame pair
// moves, so every pair is searched), 30 seconds at 25 fps.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "process/child.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

std::string ffmpeg() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  return findOnPath("ffmpeg");
}

const VideoInfo& source() {
  static const VideoInfo info = [] {
    fs::path dir = fs::temp_directory_path() / "glimmerband-bench";
    fs::create_directories(dir);
    fs::path path = dir / "analysis-band-1920x240.mp4";
    if (!fs::exists(path)) {
      fs::path tmp = dir / "analysis-band.tmp.mp4";
      auto r = runCapture(
          ffmpeg(), {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=s=3840x240:r=25:d=30", "-vf", "crop=1920:240:x='mod(t*120,1920)':y=0", "-c:v",
                     "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", tmp.string()});
      if (!r || r->status != 0) {
        std::fprintf(stderr, "making the bench source failed: %s\n",
                     r ? r->err.c_str() : r.error().message.c_str());
        std::exit(1);
      }
      fs::rename(tmp, path);
    }
    VideoInfo v;
    v.path = path.string();
    v.name = path.filename().string();
    v.width = 1920;
    v.height = 240;
    v.fps = 25;
    v.duration = 30;
    return v;
  }();
  return info;
}

// Runs ffmpeg with `args` and reads its stdout in frames of `frameBytes`,
// handing every index-th frame to `keep` (or dropping it). Returns frames read.
template <class Keep>
int readFrames(const std::vector<std::string>& args, size_t frameBytes, Keep keep) {
  auto child = Child::start(ffmpeg(), args, {.pipeStdout = true});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    std::exit(1);
  }
  std::vector<char> frame(frameBytes);
  int n = 0;
  for (;; ++n) {
    auto got = readFull(child->stdoutFd(), frame);
    if (!got || *got < frameBytes) break;
    keep(n, frame);
  }
  child->closeStdout();
  child->wait();
  return n;
}

void BM_BackgroundDecode(benchmark::State& state) {
  auto args = backgroundArgs(source().path);
  int frames = 0;
  for (auto _ : state) frames = readFrames(args, kBackgroundFrameBytes, [](int, const std::vector<char>&) {});
  state.counters["frames"] = frames;
}

void BM_BackgroundDetect(benchmark::State& state) {
  for (auto _ : state) {
    auto colour = DetectBackground(ffmpeg(), source());
    benchmark::DoNotOptimize(colour);
  }
}

void BM_BackgroundKernel(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> frames;
  readFrames(backgroundArgs(source().path), kBackgroundFrameBytes,
             [&](int, const std::vector<char>& f) { frames.emplace_back(f.begin(), f.end()); });
  for (auto _ : state) {
    BorderHistogram h;
    for (const auto& f : frames) h.addFrame(f);
    benchmark::DoNotOptimize(h.dominant());
  }
  state.counters["frames"] = static_cast<double>(frames.size());
}

void BM_ScrollDecode(benchmark::State& state) {
  int w = scrollWidth(source().width);
  auto args = scrollArgs(source().path, w);
  int frames = 0;
  for (auto _ : state) {
    frames = readFrames(args, static_cast<size_t>(w) * kScrollRows, [](int, const std::vector<char>&) {});
  }
  state.counters["frames"] = frames;
}

void BM_ScrollDetect(benchmark::State& state) {
  for (auto _ : state) {
    auto info = DetectScroll(ffmpeg(), source());
    benchmark::DoNotOptimize(info);
  }
}

void BM_ScrollKernel(benchmark::State& state) {
  const VideoInfo& v = source();
  int w = scrollWidth(v.width), step = scrollStep(v.fps);
  std::vector<uint8_t> kept;
  readFrames(scrollArgs(v.path, w), static_cast<size_t>(w) * kScrollRows,
             [&](int i, const std::vector<char>& f) {
               if (i % step == 0) kept.insert(kept.end(), f.begin(), f.end());
             });
  ScrollInfo info;
  for (auto _ : state) {
    info = scrollFromFrames(kept, w, v.width, scrollRate(v.fps), step);
    benchmark::DoNotOptimize(info);
  }
  state.counters["kept"] = static_cast<double>(kept.size() / (static_cast<size_t>(w) * kScrollRows));
  state.counters["scrolling"] = info.scrolling;
}

// One moving pair at the largest analysis width: the search over w ÷ 2 shifts.
void BM_ShiftSearch(benchmark::State& state) {
  constexpr int w = kScrollMaxWidth;
  std::vector<uint8_t> a(static_cast<size_t>(w) * kScrollRows), b(a.size());
  uint32_t h = 12345;
  for (auto& px : a) px = static_cast<uint8_t>((h = h * 1664525u + 1013904223u) >> 24);
  for (size_t i = 0; i < b.size(); ++i) b[i] = a[(i + 7) % a.size()];
  double e0 = shiftCost(a, b, w, kScrollRows, 0);
  for (auto _ : state) benchmark::DoNotOptimize(searchShift(a, b, w, kScrollRows, e0));
}

// Loading a video (the probe, then background and scroll detection) against
// ffmpeg's own decode of the same file to nowhere: a 30 s 3840 x 160 clip.
// Both run in every iteration, one after the other, so load from other work
// on the machine falls on both alike. Counters: wall-clock and child CPU
// ratios of loading to the decode, and of the former way (each detection
// decoding on its own) to the decode.
const std::string& ribbonClip() {
  static const std::string path = [] {
    fs::path dir = fs::temp_directory_path() / "glimmerband-bench";
    fs::create_directories(dir);
    fs::path p = dir / "load-ribbon-3840x160-30s.mp4";
    if (!fs::exists(p)) {
      fs::path tmp = dir / "load-ribbon.tmp.mp4";
      auto r = runCapture(ffmpeg(), {"-hide_banner", "-v",
                                     "error",        "-y",
                                     "-f",           "lavfi",
                                     "-i",           "testsrc2=s=7680x160:r=25:d=30",
                                     "-f",           "lavfi",
                                     "-i",           "sine=d=30",
                                     "-vf",          "crop=3840:160:x='mod(t*120,3840)':y=0",
                                     "-c:v",         "libx264",
                                     "-preset",      "veryfast",
                                     "-pix_fmt",     "yuv420p",
                                     "-c:a",         "aac",
                                     "-shortest",    tmp.string()});
      if (!r || r->status != 0) {
        std::fprintf(stderr, "making the bench source failed\n");
        std::exit(1);
      }
      fs::rename(tmp, p);
    }
    return p.string();
  }();
  return path;
}

double childCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void BM_LoadingVsDecode(benchmark::State& state) {
  const std::string& path = ribbonClip();
  using Clock = std::chrono::steady_clock;
  double decodeWall = 0, loadWall = 0, separateWall = 0, decodeCpu = 0, loadCpu = 0, separateCpu = 0;
  auto measure = [](double& wall, double& cpu, auto&& fn) {
    double c0 = childCpuSeconds();
    auto t0 = Clock::now();
    fn();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += childCpuSeconds() - c0;
  };
  for (auto _ : state) {
    measure(decodeWall, decodeCpu, [&] {
      auto r =
          runCapture(ffmpeg(), {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
      benchmark::DoNotOptimize(r);
    });
    measure(loadWall, loadCpu, [&] {
      auto r = probePath(ffmpeg(), path);
      if (!r) state.SkipWithError("loading failed");
    });
    measure(separateWall, separateCpu, [&] {
      auto info = Probe(ffmpeg(), path);
      if (!info) return;
      benchmark::DoNotOptimize(DetectBackground(ffmpeg(), *info));
      benchmark::DoNotOptimize(DetectScroll(ffmpeg(), *info));
    });
  }
  state.counters["load/decode"] = loadWall / decodeWall;
  state.counters["load/decode cpu"] = loadCpu / decodeCpu;
  state.counters["separate/decode"] = separateWall / decodeWall;
  state.counters["separate/decode cpu"] = separateCpu / decodeCpu;
}

BENCHMARK(BM_LoadingVsDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BackgroundDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BackgroundDetect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BackgroundKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ScrollDetect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ScrollKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShiftSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gb
