#include "analysis/detect.h"

#include <algorithm>
#include <thread>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "log/writers.h"
#include "process/child.h"
#include "process/stall.h"

namespace gb {

std::vector<std::string> detectBothArgs(const std::string& path, int scrollW) {
  // ffmpeg decodes an input stream once however many outputs use it, and
  // each output picks its stream by the same default rule as a run of its
  // own, so the two outputs see the pictures the two runs would.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-i", path};
  std::vector<std::string> background = backgroundArgs(path);
  std::vector<std::string> scroll = scrollArgs(path, scrollW);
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

Detections DetectBoth(const std::string& ffmpeg, const VideoInfo& info) {
  if (info.width < 16 || info.height < 1) return {DetectBackground(ffmpeg, info), fail("no picture")};
  double rate = scrollRate(info.fps);
  int step = scrollStep(info.fps);
  int w = scrollWidth(info.width);

  // Declared before the child: the child's stderr reader writes into it
  // until the child is reaped.
  LimitedBuf errTail;
  auto child = Child::start(ffmpeg, detectBothArgs(info.path, w),
                            {.pipeStdout = true, .pipeStderr = true, .pipeFd3 = true});
  if (!child) return {std::unexpected(child.error()), std::unexpected(child.error())};
  child->drainStderr([&errTail](std::string_view s) { errTail.write(s); });
  StallWatch stalls(child->pid(), [&child] { child->kill(); });

  // Both pipes are read at once: ffmpeg blocks on whichever one is full.
  BorderHistogram hist;
  std::thread background([&] {
    hist = readBackground(child->fd3());
    // The stream has ended (or failed): nothing more is read from it.
    child->closeFd3();
  });
  std::vector<uint8_t> kept = readScrollFrames(child->stdoutFd(), w, step);
  child->closeStdout();
  background.join();
  child->wait();

  return {backgroundColour(hist), scrollFromFrames(kept, w, info.width, rate, step)};
}

}  // namespace gb
