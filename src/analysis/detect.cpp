#include "analysis/detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "process/ffmpeg_run.h"

namespace gb {

bool isLargePicture(const VideoInfo& info) { return int64_t{info.width} * info.height > kLargePicture; }

std::vector<std::string> largeDecodeArgs() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return {"-skip_frame", "noref", "-skip_loop_filter", "all", "-threads", std::to_string(cores + 2)};
}

std::vector<std::string> detectBothArgs(const std::string& path, int scrollW, bool large) {
  // ffmpeg decodes an input stream once however many outputs use it, and
  // each output picks its stream by the same default rule as a run of its
  // own, so the two outputs see the pictures the two runs would.
  std::vector<std::string> args = quietArgs();
  if (large) {
    std::vector<std::string> decode = largeDecodeArgs();
    args.insert(args.end(), decode.begin(), decode.end());
  }
  args.insert(args.end(), {"-i", path});
  std::vector<std::string> background = backgroundOutput(false, "pipe:3");
  std::vector<std::string> scroll = scrollOutput(scrollW, "pipe:1", large ? kLargeScrollRate : 0);
  args.insert(args.end(), background.begin(), background.end());
  args.insert(args.end(), scroll.begin(), scroll.end());
  return args;
}

Detections DetectBoth(const std::string& ffmpeg, const VideoInfo& info, std::stop_token stop,
                      const DetectProgress& progress) {
  if (info.width < 16 || info.height < 1)
    return {DetectBackground(ffmpeg, info), fail(ErrorKind::Invalid, "no picture")};
  // A still picture never moves: its one picture gives the background.
  if (info.still) return {DetectBackground(ffmpeg, info), ScrollInfo{}};
  const bool large = isLargePicture(info);
  double rate = large ? kLargeScrollRate : scrollRate(info.fps);
  int step = large ? 1 : scrollStep(info.fps);
  int w = scrollWidth(info.width);
  // The scroll output reads the first minute: its frames tell how far the
  // run has got.
  double expected = std::max(1.0, std::min(info.duration > 0 ? info.duration : 60.0, 60.0) * rate);

  auto run = FFmpegRun::start(stop, ffmpeg, detectBothArgs(info.path, w, large), {.secondOut = true});
  if (!run) return {std::unexpected(run.error()), std::unexpected(run.error())};

  // Both pipes are read at once: ffmpeg blocks on whichever one is full.
  BorderHistogram hist;
  std::thread background([&] {
    hist = readBackground(*run, true);
    // The stream has ended (or failed): nothing more is read from it.
    run->endSecond();
  });
  std::vector<uint8_t> kept = readScrollFrames(*run, w, step, [&](int frames) {
    if (progress) progress(std::min(1.0, frames / expected));
  });
  background.join();
  const Status end = run->status("ffmpeg failed");
  if (stop.stop_requested())
    return {fail(ErrorKind::Cancelled, "loading stopped"), fail(ErrorKind::Cancelled, "loading stopped")};
  return {backgroundColour(hist, end), scrollResult(kept, w, info.width, rate, step, end)};
}

}  // namespace gb
