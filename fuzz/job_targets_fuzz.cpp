// A conversion request past the probe: the screens and options of a start
// body grouped into targets, named, sized and described. The route itself
// stops at the probe here (no ffmpeg runs), so this target takes over with a
// source whose rate comes from the input.
//
// Input: one byte picks the source rate, the rest is the request body.
#include <cstdio>
#include <cstdlib>

#include "jobs/request.h"
#include "output/targets.h"
#include "support.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr double kRates[] = {0, 23.976, 25, 29.97, 30, 50, 59.94, 60, 120, 7.5, 1000, -1};
  std::string_view in = gb::fuzz::asText(data, size);
  const double fps = kRates[gb::fuzz::takeByte(in) % (sizeof kRates / sizeof kRates[0])];

  auto body = gb::parseJson(in);
  if (!body) return 0;
  gb::JobRequest req;
  if (!gb::fromJson(*body, req)) return 0;
  for (const gb::Size& s : req.Sizes) req.Screens.push_back(gb::Screen{.W = s.w, .H = s.h, .On = true});
  // The options' settings were read into their values as the body was decoded.

  const std::string source = req.Path.empty() ? std::string("/tmp/source.mp4") : req.Path;
  std::vector<gb::target> targets = gb::groupTargets(fps, req.Screens, req.Options);
  for (const gb::target& t : targets) {
    if (!gb::validSize(t.Size, t.Opt.Format)) return 0;
  }
  gb::nameTargets(source, targets, fps);
  for (const gb::target& t : targets) {
    (void)t.Spec(fps);
    (void)t.files(source);
    gb::TargetFiles f = gb::filesFor(source, t);
    if (f.rendered.H264.empty() && f.rendered.HAP.empty()) broken("a target renders no file");
    for (const gb::Screen& s : t.Screens) {
      if (gb::safeName(s.Label()).size() > 80) broken("a name part longer than 80 bytes");
    }
  }
  return 0;
}
