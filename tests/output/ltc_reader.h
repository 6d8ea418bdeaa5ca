// Test helper: decodes LTC audio with libltc, the widely used reference
// reader (the decoder behind ltcdump), the library the program's own check
// links.
#pragma once

#include <fmt/format.h>
#include <ltc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "output/ltc.h"

namespace gb::test {

// The label that follows `t`, counted the way a timecode reader counts:
// drop-frame skips frames 00 and 01 at the start of every minute that is not
// a tenth; hours wrap at 24.
inline Timecode nextLabel(Timecode t, int nominal, bool drop) {
  if (++t.frames < nominal) return t;
  t.frames = 0;
  if (++t.seconds == 60) {
    t.seconds = 0;
    if (++t.minutes == 60) {
      t.minutes = 0;
      t.hours = (t.hours + 1) % 24;
    }
    if (drop && t.minutes % 10 != 0) t.frames = 2;
  }
  return t;
}

inline std::string label(const Timecode& t) {
  return fmt::format("{:02}:{:02}:{:02}:{:02}", t.hours, t.minutes, t.seconds, t.frames);
}

// One frame as the reader saw it.
struct ReadFrame {
  std::array<bool, 80> bits{};  // bit 0 (the first sent) first
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int frames = 0;
  bool dropFrame = false;
  int64_t start = 0;  // sample where the reader places the frame's start
  bool reverse = false;
};

// Decodes mono 16-bit samples; `samplesPerFrame` is the expected length of
// one timecode frame, the reader's starting guess.
inline std::vector<ReadFrame> decodeLtc(const std::vector<int16_t>& samples, double samplesPerFrame) {
  std::vector<ReadFrame> out;
  LTCDecoder* d = ltc_decoder_create(static_cast<int>(samplesPerFrame + 0.5), 64);
  std::vector<short> chunk;
  for (size_t at = 0; at < samples.size(); at += 1024) {
    size_t n = std::min<size_t>(1024, samples.size() - at);
    chunk.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                 samples.begin() + static_cast<std::ptrdiff_t>(at + n));
    ltc_decoder_write_s16(d, chunk.data(), n, static_cast<ltc_off_t>(at));
    LTCFrameExt f;
    while (ltc_decoder_read(d, &f) > 0) {
      ReadFrame r;
      unsigned char raw[10];
      std::memcpy(raw, &f.ltc, sizeof raw);
      for (size_t i = 0; i < 80; ++i) r.bits[i] = ((raw[i / 8] >> (i % 8)) & 1) != 0;
      SMPTETimecode t;
      ltc_frame_to_time(&t, &f.ltc, 0);
      r.hours = t.hours;
      r.minutes = t.mins;
      r.seconds = t.secs;
      r.frames = t.frame;
      r.dropFrame = f.ltc.dfbit != 0;
      r.start = f.off_start;
      r.reverse = f.reverse != 0;
      out.push_back(r);
    }
  }
  ltc_decoder_free(d);
  return out;
}

}  // namespace gb::test
