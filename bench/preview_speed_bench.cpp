// End-to-end speed of previews, as ratios measured in one run:
//
//   three_vs_grab      a preview still of three ribbons (13408 × 80,
//                      1920 × 90, 1536 × 96) against the slowest single
//                      frame grab among them
//   catalogue_vs_grab  a preview still of every catalogue screen against
//                      the same slowest single grab
//   *_separate_vs_grab the same ribbons grabbed one ffmpeg run each, three
//                      at once (grabs only, nothing drawn), for comparison
//   video_vs_length    the preview video's encode time against its length
//
// Each round measures every side in turn, and the ratio is taken within
// the round, so that a drift in the machine's speed touches both sides; the
// counters are the medians over the rounds.
//
// The source is a 10 s 1920 × 1080 H.264 clip at 25 fps with x264's default
// keyframe interval and sound; the moment shown is 5 s, so each decode of
// the moment starts at the keyframe at 0 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <thread>

#include "catalogue/builtin.h"
#include "jobs/request.h"
#include "output/encode.h"
#include "preview/draw.h"
#include "preview/layout.h"
#include "preview/video.h"
#include "process/child.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAt = 5;

std::string ffmpeg() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  return findOnPath("ffmpeg");
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

fs::path workDir() {
  fs::path dir = fs::temp_directory_path() / "glimmerband-preview-bench";
  fs::create_directories(dir);
  return dir;
}

const std::string& source() {
  static const std::string path = [] {
    fs::path p = workDir() / "source_1920x1080.mp4";
    if (!fs::exists(p)) {
      auto r =
          runCapture(ffmpeg(), {"-hide_banner", "-loglevel", "error",     "-y",
                                "-f",           "lavfi",     "-i",        "testsrc2=s=1920x1080:r=25:d=10",
                                "-f",           "lavfi",     "-i",        "sine=d=10",
                                "-ac",          "2",         "-c:v",      "libx264",
                                "-preset",      "veryfast",  "-pix_fmt",  "yuv420p",
                                "-c:a",         "aac",       "-shortest", p.string()});
      if (!r || r->status != 0) die("can't make the source clip");
    }
    return p.string();
  }();
  return path;
}

Job readBody(const Json& body) {
  auto job = readJob(ffmpeg(), body.dump());
  if (!job) die(job.error().message);
  return *job;
}

Job threeRibbons() {
  return readBody({{"path", source()},
                   {"sizes", {{{"w", 13408}, {"h", 80}}, {{"w", 1920}, {"h", 90}}, {{"w", 1536}, {"h", 96}}}},
                   {"options", {{"fit", "center"}, {"duration", 5}}}});
}

Job catalogue() {
  Json screens = Json::array();
  for (const Screen& s : builtinScreens()) {
    Json j = toJson(s);
    j["on"] = true;
    screens.push_back(j);
  }
  return readBody({{"path", source()}, {"screens", screens}});
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// User and system time of the children that have ended so far.
double childCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double timeStill(const Job& job, std::vector<previewItem> items) {
  int pages = layoutPreview(items);
  auto t0 = Clock::now();
  auto still = previewStill(ffmpeg(), job.info, items, pages, kAt);
  double s = seconds(t0);
  if (!still) die(still.error().message);
  return s;
}

// Every ribbon from an ffmpeg run of its own, three at once.
double timeSeparateGrabs(const Job& job, const std::vector<previewItem>& items) {
  std::counting_semaphore<3> gate(3);
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> tasks;
    for (const previewItem& it : items) {
      tasks.emplace_back([&] {
        gate.acquire();
        auto f = ribbonFrame(ffmpeg(), job.info, kAt, it);
        gate.release();
        if (!f) die(f.error().message);
      });
    }
  }
  return seconds(t0);
}

void BM_PreviewStillRatios(benchmark::State& state) {
  const Job three = threeRibbons();
  const Job all = catalogue();
  const std::vector<previewItem> threeItems = previewItems(three.info, three.targets, nullptr);
  const std::vector<previewItem> allItems = previewItems(all.info, all.targets, nullptr);
  std::vector<double> threeR, allR, threeSepR, allSepR, grabs;
  for (auto _ : state) {
    double slowest = 0;
    for (const previewItem& it : threeItems) {
      auto t0 = Clock::now();
      auto f = ribbonFrame(ffmpeg(), three.info, kAt, it);
      if (!f) die(f.error().message);
      slowest = std::max(slowest, seconds(t0));
    }
    grabs.push_back(slowest);
    threeR.push_back(timeStill(three, threeItems) / slowest);
    allR.push_back(timeStill(all, allItems) / slowest);
    threeSepR.push_back(timeSeparateGrabs(three, threeItems) / slowest);
    allSepR.push_back(timeSeparateGrabs(all, allItems) / slowest);
  }
  state.counters["ribbons_catalogue"] = double(allItems.size());
  state.counters["slowest_grab_s"] = median(grabs);
  state.counters["three_vs_grab"] = median(threeR);
  state.counters["catalogue_vs_grab"] = median(allR);
  state.counters["three_separate_vs_grab"] = median(threeSepR);
  state.counters["catalogue_separate_vs_grab"] = median(allSepR);
}
BENCHMARK(BM_PreviewStillRatios)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

void BM_PreviewVideo(benchmark::State& state) {
  Job job = threeRibbons();
  std::vector<previewItem> items = previewItems(job.info, job.targets, nullptr);
  int pages = layoutPreview(items);
  // The rendered files the preview video pastes, made once.
  for (size_t i = 0; i < job.targets.size(); ++i) {
    previewItem& it = items[i];
    it.file = (workDir() / fmt::format("ribbon_{}x{}.mp4", it.Size.w, it.Size.h)).string();
    if (fs::exists(it.file)) continue;
    auto st = Encode({}, ffmpeg(), job.info, it.Size, {}, it.opt, Outputs{it.file, ""});
    if (!st) die(st.error().message);
  }
  double length = 5;
  std::vector<std::string> files;
  for (int p = 0; p < pages; ++p) files.push_back((workDir() / fmt::format("preview_{}.mp4", p)).string());
  std::vector<double> ratio, cpu;
  for (auto _ : state) {
    double cpu0 = childCpuSeconds();
    auto t0 = Clock::now();
    auto st = makePreviewVideo({}, ffmpeg(), job.info, items, pages, length, 25, files, {});
    if (!st) die(st.error().message);
    ratio.push_back(seconds(t0) / length);
    cpu.push_back((childCpuSeconds() - cpu0) / length);
  }
  state.counters["video_vs_length"] = median(ratio);
  // ffmpeg's own processor time per second of video: less touched by other
  // work on the machine than the elapsed time.
  state.counters["video_cpu_vs_length"] = median(cpu);
}
BENCHMARK(BM_PreviewVideo)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace gb
