// Reading linear timecode back from one audio channel with libltc, fed in
// chunks as the sound is decoded. Not thread-safe; one per channel and file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "output/ltc.h"

struct LTCDecoder;

namespace gb::check {

// One timecode frame as read.
struct LtcFrame {
  Timecode label;
  bool dropFrame = false;
  bool reverse = false;
  int64_t start = 0;  // first sample of the frame
  int64_t end = 0;    // last sample of the frame
};

class LtcScan {
 public:
  // `samplesPerFrame`: the expected length of one timecode frame, the
  // decoder's starting guess.
  explicit LtcScan(double samplesPerFrame);
  ~LtcScan();
  LtcScan(const LtcScan&) = delete;
  LtcScan& operator=(const LtcScan&) = delete;

  void write(std::span<const int16_t> samples);
  // Ends the signal and returns every frame read.
  std::vector<LtcFrame> finish();

  int peak() const { return peak_; }  // largest magnitude seen
  int64_t samples() const { return total_; }

 private:
  void feed(std::span<const int16_t> s, int64_t at);
  void close(int64_t at);
  void drain();

  LTCDecoder* dec_ = nullptr;
  std::vector<int16_t> quiet_;  // samples after the last loud one, not yet fed
  int64_t quietAt_ = 0;         // position of quiet_[0]
  int64_t total_ = 0;
  int peak_ = 0;
  int16_t lastLoud_ = 0;
  bool open_ = false;  // loud samples were fed since the last close
  int halfBit_;        // samples in half a bit
  std::vector<LtcFrame> frames_;
};

}  // namespace gb::check
