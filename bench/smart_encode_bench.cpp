// Smart extend end to end, so that its wall time can be set against plain
// ffmpeg work on the same source (bench/smart_overhead.sh).
//
//   bench_smart_encode_bench info SOURCE            prints "W H FPS DURATION AUDIO MONO" of SOURCE
//   bench_smart_encode_bench planargs SOURCE W H    prints the planner's ffmpeg arguments, one a line
//   bench_smart_encode_bench plan SOURCE W H        runs PlanSmart for the 13408 x 80 ribbon
//   bench_smart_encode_bench smart|tiles SOURCE OUT W H FPS DURATION AUDIO MONO
//                                                   plans and encodes with smart extend, or encodes
//                                                   whole tiles, to a 13408 x 80 MP4
//   bench_smart_encode_bench feed SOURCE OUT W H FPS DURATION AUDIO MONO
//                                                   rebuilds every frame into memory first, then
//                                                   times the smart encoder alone, fed from there:
//                                                   what the encoder's own command costs, with
//                                                   no decoding or rebuilding beside it
//
// Each run prints the seconds its planning or encoding took, this process's
// peak resident memory and its own CPU time, ffmpeg's not counted ("seconds T
// peak_rss_kib N self_cpu_s S"). The encodes run at
// 25 fps for `GB_BENCH_SECONDS` (default 3) without timecode.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "encode_support.h"
#include "output/encode.h"
#include "output/layout.h"
#include "output/options.h"
#include "process/child.h"
#include "smart/plan.h"
#include "smart/render.h"

namespace {

using namespace gb;
using bench::ffmpegPath;
using bench::peakRssKiB;

constexpr Size kRibbon{13408, 80};
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Options benchOptions(const std::string& fit) {
  Options o;
  o.Fit = gb::fitOf(fit);
  o.Format = gb::FileFormat::MP4;
  o.FPS = 25;
  const char* secs = std::getenv("GB_BENCH_SECONDS");
  o.Duration = secs && *secs ? std::atof(secs) : 3;
  o.BitrateMbps = 10;
  o.Background = "#000000";
  return o;
}

int report(double seconds) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                     static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  std::printf("seconds %.3f peak_rss_kib %ld self_cpu_s %.3f\n", seconds, peakRssKiB(), cpu);
  return 0;
}

int failed(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message.c_str());
  return 1;
}

// Every rebuilt frame of the encode, decoded and rebuilt as EncodeSmart does.
Result<std::vector<std::vector<uint8_t>>> rebuiltFrames(const VideoInfo& src, const smart::SmartPlan& plan,
                                                        const Options& o) {
  const double fps = effectiveFPS(o, src.fps);
  auto decoder = Child::start(ffmpegPath(), smart::smartDecodeArgs(src, plan, fps, o), {.pipeStdout = true});
  if (!decoder) return std::unexpected(decoder.error());
  std::vector<uint8_t> in(static_cast<size_t>(plan.SrcW) * plan.H * 3);
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    auto n = readFull(decoder->stdoutFd(), {reinterpret_cast<char*>(in.data()), in.size()});
    if (!n || *n < in.size()) break;
    frames.emplace_back(static_cast<size_t>(plan.OutW) * plan.H * 3);
    smart::renderSmartFrame(plan, in, frames.back());
  }
  decoder->closeStdout();
  decoder->wait();
  return frames;
}

// The smart encoder's own command, fed frames rebuilt beforehand through the
// same kind of pipe.
int feed(const VideoInfo& src, const smart::SmartPlan& plan, const Outputs& files) {
  const Options o = benchOptions("smart");
  auto frames = rebuiltFrames(src, plan, o);
  if (!frames) return failed(frames.error());
  const double fps = effectiveFPS(o, src.fps);
  auto audio = prepareAudio(src, 1, fps, o);
  if (!audio) return failed(audio.error());
  const auto t0 = Clock::now();
  auto encoder =
      Child::start(ffmpegPath(), smart::smartEncodeArgs(plan, fps, *audio, o, files), {.pipeStdin = true});
  if (!encoder) return failed(encoder.error());
  growPipe(encoder->stdinFd(), 1 << 20);
  for (const auto& f : *frames) {
    if (!writeAll(encoder->stdinFd(), {reinterpret_cast<const char*>(f.data()), f.size()})) break;
  }
  encoder->closeStdin();
  const int status = encoder->wait();
  const double seconds = since(t0);
  audio->cleanup();
  if (status != 0) return failed(Error{ErrorKind::FfmpegFailed, "encoding failed"});
  return report(seconds);
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_smart_encode_bench info SOURCE\n"
               "       bench_smart_encode_bench planargs|plan SOURCE W H\n"
               "       bench_smart_encode_bench smart|tiles|feed SOURCE OUT W H FPS DURATION AUDIO MONO\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "info") return bench::printInfo(a[1]);
  if (a.size() == 4 && (a[0] == "planargs" || a[0] == "plan")) {
    VideoInfo src;
    src.path = a[1];
    src.width = std::atoi(a[2].c_str());
    src.height = std::atoi(a[3].c_str());
    if (a[0] == "planargs") {
      const int tw = TileWidth(src.width, src.height, kRibbon.h);
      for (const auto& arg : smart::planFrameArgs(src.path, tw, kRibbon.h)) std::printf("%s\n", arg.c_str());
      return 0;
    }
    const auto t0 = Clock::now();
    auto plan = smart::PlanSmart(ffmpegPath(), src, kRibbon);
    if (!plan) return failed(plan.error());
    return report(since(t0));
  }
  if (a.size() != 9 || (a[0] != "smart" && a[0] != "tiles" && a[0] != "feed")) return usage();

  const VideoInfo src = bench::sourceFromArgs(a);
  const Outputs files{a[2], ""};
  if (a[0] == "tiles") {
    const auto t0 = Clock::now();
    auto st = Encode({}, ffmpegPath(), src, kRibbon, nullptr, benchOptions("center"), files);
    if (!st) return failed(st.error());
    return report(since(t0));
  }
  auto plan = smart::PlanSmart(ffmpegPath(), src, kRibbon);
  if (!plan) return failed(plan.error());
  if (a[0] == "feed") return feed(src, *plan, files);
  // Only the encode is timed: planning is measured on its own.
  const auto t0 = Clock::now();
  auto st = smart::EncodeSmart({}, ffmpegPath(), src, *plan, nullptr, benchOptions("smart"), files);
  if (!st) return failed(st.error());
  return report(since(t0));
}
