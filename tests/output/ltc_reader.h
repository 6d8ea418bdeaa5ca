// Test helper: decodes LTC audio with libltc, the widely used reference
// reader (the decoder behind ltcdump). The library is loaded at run time so
// that only the tests that read timecode depend on it; the Debian package
// libltc11 comes with libltc-dev from scripts/install-deps.sh.
#pragma once

#include <dlfcn.h>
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

class LtcReader {
 public:
  // The loaded library, or null with `why` set.
  static const LtcReader* get(std::string* why) {
    static LtcReader reader;
    if (!reader.ok_) {
      if (why) *why = reader.why_;
      return nullptr;
    }
    return &reader;
  }

  // Decodes mono 16-bit samples; `samplesPerFrame` is the expected length of
  // one timecode frame, the reader's starting guess.
  std::vector<ReadFrame> decode(const std::vector<int16_t>& samples, double samplesPerFrame) const {
    std::vector<ReadFrame> out;
    LTCDecoder* d = create_(static_cast<int>(samplesPerFrame + 0.5), 64);
    std::vector<short> chunk;
    for (size_t at = 0; at < samples.size(); at += 1024) {
      size_t n = std::min<size_t>(1024, samples.size() - at);
      chunk.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.begin() + static_cast<std::ptrdiff_t>(at + n));
      write_(d, chunk.data(), n, static_cast<ltc_off_t>(at));
      LTCFrameExt f;
      while (read_(d, &f) > 0) {
        ReadFrame r;
        unsigned char raw[10];
        std::memcpy(raw, &f.ltc, sizeof raw);
        for (size_t i = 0; i < 80; ++i) r.bits[i] = ((raw[i / 8] >> (i % 8)) & 1) != 0;
        SMPTETimecode t;
        toTime_(&t, &f.ltc, 0);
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
    free_(d);
    return out;
  }

 private:
  LtcReader() {
    void* lib = ::dlopen("libltc.so.11", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      why_ = std::string("libltc is not installed (scripts/install-deps.sh installs libltc-dev): ") +
             ::dlerror();
      return;
    }
    ok_ = load(lib, "ltc_decoder_create", create_) && load(lib, "ltc_decoder_write_s16", write_) &&
          load(lib, "ltc_decoder_read", read_) && load(lib, "ltc_decoder_free", free_) &&
          load(lib, "ltc_frame_to_time", toTime_);
  }

  template <class F>
  bool load(void* lib, const char* name, F& fn) {
    void* sym = ::dlsym(lib, name);
    if (!sym) {
      why_ = std::string("libltc lacks ") + name;
      return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
  }

  bool ok_ = false;
  std::string why_;
  LTCDecoder* (*create_)(int, int) = nullptr;
  void (*write_)(LTCDecoder*, short*, size_t, ltc_off_t) = nullptr;
  int (*read_)(LTCDecoder*, LTCFrameExt*) = nullptr;
  int (*free_)(LTCDecoder*) = nullptr;
  void (*toTime_)(SMPTETimecode*, LTCFrame*, int) = nullptr;
};

}  // namespace gb::test
