// The start timecode as the user types it, and everything made from it: the
// "-timecode" text for ffmpeg and the first frames of the LTC signal.
//
// Input: one byte picks the video rate (a table of usual and odd rates, or
// the next 8 bytes as a double), one byte the number of LTC frames to write,
// the rest is the timecode text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "output/ltc.h"
#include "support.h"

namespace {

[[noreturn]] void broken(std::string_view text, const char* what) {
  std::fprintf(stderr, "timecode \"%.*s\": %s\n", static_cast<int>(text.size()), text.data(), what);
  std::abort();
}

double rateFrom(std::string_view& in) {
  static constexpr double kRates[] = {0,
                                      1,
                                      10,
                                      23.976,
                                      24,
                                      25,
                                      29.97,
                                      30,
                                      47.952,
                                      48,
                                      50,
                                      59.94,
                                      60,
                                      100,
                                      119.88,
                                      120,
                                      240,
                                      0.5,
                                      -25,
                                      1e9,
                                      std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
  constexpr size_t kTable = sizeof kRates / sizeof kRates[0];
  const uint8_t pick = gb::fuzz::takeByte(in);
  if (pick % 32 < kTable) return kRates[pick % 32];
  double fps = 0;
  if (in.size() >= sizeof fps) {
    std::memcpy(&fps, in.data(), sizeof fps);
    in.remove_prefix(sizeof fps);
  }
  return fps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = gb::fuzz::asText(data, size);
  const double fps = rateFrom(in);
  const int frames = gb::fuzz::takeByte(in) % 4;
  const std::string_view text = in;

  auto tc = gb::parseTimecode(text);
  if (tc) {
    if (tc->hours < 0 || tc->hours > 23 || tc->minutes < 0 || tc->minutes > 59 || tc->seconds < 0 ||
        tc->seconds > 59 || tc->frames < 0)
      broken(text, "read a timecode out of range");
    // Its own written form reads back the same.
    std::string again =
        fmt::format("{:02}:{:02}:{:02}:{:02}", tc->hours, tc->minutes, tc->seconds, tc->frames);
    auto back = gb::parseTimecode(again);
    if (!back || *back != *tc) broken(text, "its own form reads differently");
  } else if (tc.error().message.empty()) {
    broken(text, "failed without a message");
  }

  std::string forFFmpeg = gb::tmcdTimecode(text, fps);
  if (forFFmpeg.empty() != !tc) broken(text, "ffmpeg's form disagrees with the reading");

  const gb::LtcRate rate = gb::ltcRateFor(fps);
  if (rate.nominal < 1 || !(rate.real > 0)) broken(text, "no usable timecode count for this rate");
  if (tc) {
    (void)gb::ltcBits(rate.nominal, rate.dropFrame, tc->hours, tc->minutes, tc->seconds, tc->frames);
    // A few frames only: the length is given in frames of this rate.
    double seconds = (frames - 0.5) / rate.real;
    if (auto st = gb::WriteLTC("/dev/null", text, fps, seconds); !st)
      broken(text, ("the signal failed: " + st.error().message).c_str());
  }
  return 0;
}
