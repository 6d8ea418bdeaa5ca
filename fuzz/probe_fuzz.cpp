// What the program reads from ffmpeg's text: the description the probe
// parses, and the "-progress" lines of an encode.
//
// Input: one byte picks the reader; for the probe, the first line is the path
// and the rest is ffmpeg's output; for progress, the rest is the progress
// stream (split at line feeds), against an output length of 10 s.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analysis/probe.h"
#include "process/ffmpeg_run.h"
#include "support.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void probeText(std::string_view in) {
  size_t nl = in.find('\n');
  std::string path(in.substr(0, nl));
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto v = gb::parseProbeText(path, text);
  if (!v) {
    if (v.error().message.empty()) broken("probe failed without a message");
    return;
  }
  // The size pattern takes 2 to 5 digits each way ("01" included).
  if (v->width < 0 || v->height < 0 || v->width > 99999 || v->height > 99999) broken("odd picture size");
  if (!(v->fps >= 0) || !std::isfinite(v->fps)) broken("odd frame rate");
  if (!(v->duration >= 0) || !std::isfinite(v->duration)) broken("odd duration");
  (void)gb::dumpLine(gb::toJson(*v));
}

void progressText(std::string_view in) {
  using Clock = gb::ProgressReader::Clock;
  const Clock::time_point start{};
  gb::ProgressReader reader(
      10,
      [](double f) {
        if (!(f >= 0 && f <= 1)) broken("progress outside 0 to 1");
      },
      start);
  int n = 0;
  for (std::string_view line : gb::fuzz::splitInput(in, '\n'))
    reader.line(line, start + std::chrono::seconds(++n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = gb::fuzz::asText(data, size);
  if (gb::fuzz::takeByte(in) % 4 == 3) {
    progressText(in);
  } else {
    probeText(in);
  }
  return 0;
}
