// How true the job's time-left estimate is. Runs one real job through the job
// API (start, then status every 5 s) from a generated full-HD clip to six
// outputs of different sizes, smallest and largest mixed, and sets each
// recorded estimate against the time the job really went on for after it.
// Prints every record, then the worst relative error over the records from
// 25 % of the job's real length on, leaving out the last 5 s (one record
// interval), where the estimate is rounded away on the page anyway.
//
//   bench_time_left_bench [WORKDIR]     (GB_BENCH_SECONDS sets the clip's length, default 12;
//                                        GB_BENCH_STATES=FILE writes every output's times at each record,
//                                        for trying other estimates on the same job)
//
// Needs ffmpeg on PATH.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "encode_support.h"
#include "jobs/job_state.h"
#include "jobs/runner.h"
#include "process/child.h"

namespace {

using namespace gb;

struct Record {
  double at = 0;     // seconds since the start
  double left = -1;  // the job's estimate; -1 before it has one
  std::string step;
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string dir = fs::absolute(argc > 1 ? argv[1] : "build/time-left-bench").string();
  fs::create_directories(dir);
  const char* secsEnv = std::getenv("GB_BENCH_SECONDS");
  const std::string secs = secsEnv && *secsEnv ? secsEnv : "12";
  const std::string ffmpeg = bench::ffmpegPath();

  const std::string src = dir + "/source_1920x1080_" + secs + "s.mp4";
  if (!fs::exists(src)) {
    auto made =
        runCapture(ffmpeg, {"-hide_banner", "-loglevel", "error",   "-y",
                            "-f",           "lavfi",     "-i",      "testsrc2=s=1920x1080:r=25:d=" + secs,
                            "-f",           "lavfi",     "-i",      "sine=f=440:d=" + secs,
                            "-c:v",         "libx264",   "-preset", "veryfast",
                            "-pix_fmt",     "yuv420p",   "-c:a",    "aac",
                            "-shortest",    src});
    if (!made || made->status != 0) {
      std::fprintf(stderr, "can't make the source clip\n");
      return 1;
    }
  }

  JobHost host;
  host.ffmpeg = host.ffmpegHap = ffmpeg;
  // Small and large in turn, so that the speed of the first outputs is not
  // the speed of the last ones.
  Json sizes = Json::array();
  for (auto [w, h] : std::vector<std::pair<int, int>>{
           {1152, 96}, {13408, 80}, {1920, 90}, {5760, 144}, {3840, 160}, {7168, 80}}) {
    sizes.push_back({{"w", w}, {"h", h}});
  }
  Json body = {{"path", src}, {"sizes", sizes}};
  if (auto r = start(host, body.dump()); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const char* statesEnv = std::getenv("GB_BENCH_STATES");
  std::FILE* states = statesEnv && *statesEnv ? std::fopen(statesEnv, "w") : nullptr;
  std::vector<Record> records;
  Json s;
  for (auto next = t0;; next += std::chrono::seconds(5)) {
    std::this_thread::sleep_until(next);
    s = status(host);
    if (!s["running"].get<bool>()) break;
    if (states) {
      // Every output's own times, for trying other estimates on the same job.
      const JobState js = host.snapshot();
      const int64_t now = nowMillis();
      for (const OutputState& o : js.outputs)
        std::fprintf(states, "%lld %d %dx%d %g %g %lld %lld %lld\n", static_cast<long long>(now),
                     static_cast<int>(o.Status), o.Size.w, o.Size.h, o.Weight, o.Progress,
                     static_cast<long long>(o.Began), static_cast<long long>(o.Encoded),
                     static_cast<long long>(o.Ended));
    }
    Record r{std::chrono::duration<double>(Clock::now() - t0).count(), s.value("left", -1.0), ""};
    for (const Json& o : s["outputs"]) {
      if (o["status"] == "running" || o["status"] == "analysing")
        r.step = std::to_string(o["size"]["w"].get<int>()) + "x" + std::to_string(o["size"]["h"].get<int>()) +
                 " " + std::to_string(static_cast<int>(o["progress"].get<double>() * 100)) + "%";
    }
    records.push_back(r);
  }
  const double total =
      static_cast<double>(s["finished"].get<int64_t>() - s["started"].get<int64_t>()) / 1000.0;
  if (states) {
    const JobState js = host.snapshot();
    std::fprintf(states, "end %lld\n", static_cast<long long>(js.finished));
    for (const OutputState& o : js.outputs)
      std::fprintf(states, "%dx%d %lld %lld %lld\n", o.Size.w, o.Size.h, static_cast<long long>(o.Began),
                   static_cast<long long>(o.Encoded), static_cast<long long>(o.Ended));
    std::fclose(states);
  }
  for (const Json& o : s["outputs"]) {
    if (o["status"] != "done") {
      std::fprintf(stderr, "an output failed: %s\n", o.dump().c_str());
      return 1;
    }
  }

  double worst = 0;
  std::printf("job took %.1f s\n%8s %8s %8s %8s  %s\n", total, "at", "left", "real", "error", "making");
  for (const Record& r : records) {
    const double real = total - r.at;
    const bool counted = r.at >= 0.25 * total && real >= 5;
    double err = r.left < 0 ? 1 : std::abs(r.left - real) / real;
    if (counted) worst = std::max(worst, err);
    std::printf("%8.1f %8.1f %8.1f %7.0f%%%s %s\n", r.at, r.left, real, err * 100, counted ? " " : "*",
                r.step.c_str());
  }
  std::printf("(* not counted: before 25 %% of the job or in its last 5 s)\n");
  std::printf("worst error from 25 %% on: %.1f %%\n", worst * 100);
  return 0;
}
