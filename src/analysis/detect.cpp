#include "analysis/detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "log/writers.h"
#include "process/child.h"
#include "process/stall.h"

namespace gb {

bool isLargePicture(const VideoInfo& info) { return int64_t{info.width} * info.height > kLargePicture; }

std::vector<std::string> detectBothArgs(const std::string& path, int scrollW, bool large) {
  // ffmpeg decodes an input stream once however many outputs use it, and
  // each output picks its stream by the same default rule as a run of its
  // own, so the two outputs see the pictures the two runs would.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
  if (large) args.insert(args.end(), {"-skip_frame", "noref", "-skip_loop_filter", "all"});
  args.insert(args.end(), {"-i", path});
  std::vector<std::string> background = backgroundArgs(path);
  std::vector<std::string> scroll = scrollArgs(path, scrollW);
  if (large) {
    auto vf = std::find(scroll.begin(), scroll.end(), "-vf") + 1;
    *vf = fmt::format("fps={},{}", kLargeScrollRate, *vf);
  }
  // The output options follow "-i <path>" in both; only their pipes differ.
  auto outputPart = [&](std::vector<std::string>& one, const char* pipe) {
    auto at = std::find(one.begin(), one.end(), "-i") + 2;
    one.back() = pipe;
    args.insert(args.end(), at, one.end());
  };
  outputPart(background, "pipe:3");
  outputPart(scroll, "pipe:1");
  return args;
}

Detections DetectBoth(const std::string& ffmpeg, const VideoInfo& info, std::stop_token stop,
                      const DetectProgress& progress) {
  if (info.width < 16 || info.height < 1) return {DetectBackground(ffmpeg, info), fail("no picture")};
  // A still picture never moves: its one picture gives the background.
  if (info.still) return {DetectBackground(ffmpeg, info), ScrollInfo{}};
  const bool large = isLargePicture(info);
  double rate = large ? kLargeScrollRate : scrollRate(info.fps);
  int step = large ? 1 : scrollStep(info.fps);
  int w = scrollWidth(info.width);
  // The scroll output reads the first minute: its frames tell how far the
  // run has got.
  double expected = std::max(1.0, std::min(info.duration > 0 ? info.duration : 60.0, 60.0) * rate);

  // Declared before the child: the child's stderr reader writes into it
  // until the child is reaped.
  LimitedBuf errTail;
  auto child = Child::start(ffmpeg, detectBothArgs(info.path, w, large),
                            {.pipeStdout = true, .pipeStderr = true, .pipeFd3 = true});
  if (!child) return {std::unexpected(child.error()), std::unexpected(child.error())};
  child->drainStderr([&errTail](std::string_view s) { errTail.write(s); });
  std::stop_callback onStop(stop, [&child] { child->kill(); });
  StallWatch stalls(child->pid(), [&child] { child->kill(); });

  // Both pipes are read at once: ffmpeg blocks on whichever one is full.
  BorderHistogram hist;
  std::thread background([&] {
    hist = readBackground(child->fd3());
    // The stream has ended (or failed): nothing more is read from it.
    child->closeFd3();
  });
  std::vector<uint8_t> kept = readScrollFrames(child->stdoutFd(), w, step, [&](int frames) {
    if (progress) progress(std::min(1.0, frames / expected));
  });
  child->closeStdout();
  background.join();
  child->wait();
  if (stop.stop_requested()) return {fail("loading stopped"), fail("loading stopped")};

  return {backgroundColour(hist), scrollFromFrames(kept, w, info.width, rate, step)};
}

}  // namespace gb
