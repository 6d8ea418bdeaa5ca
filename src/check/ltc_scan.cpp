#include "check/ltc_scan.h"

#include <ltc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace gb::check {

namespace {

// Below this magnitude a sample counts as quiet: the end of the signal, or
// the silence an AAC decoder adds after it. Our timecode peaks near 10000.
constexpr int kQuiet = 1000;
// A quiet run this long ends the signal even if sound comes later.
constexpr size_t kLongQuiet = 48000;

}  // namespace

LtcScan::LtcScan(double samplesPerFrame)
    : dec_(ltc_decoder_create(static_cast<int>(std::lround(samplesPerFrame)), 64)),
      halfBit_(std::max(1, static_cast<int>(samplesPerFrame / 160))) {}

LtcScan::~LtcScan() {
  if (dec_) ltc_decoder_free(dec_);
}

void LtcScan::drain() {
  LTCFrameExt f;
  while (ltc_decoder_read(dec_, &f) > 0) {
    SMPTETimecode t;
    ltc_frame_to_time(&t, &f.ltc, 0);
    LtcFrame r;
    r.label = {t.hours, t.mins, t.secs, t.frame};
    r.dropFrame = f.ltc.dfbit != 0;
    r.reverse = f.reverse != 0;
    r.start = f.off_start;
    r.end = f.off_end;
    frames_.push_back(r);
  }
}

void LtcScan::feed(std::span<const int16_t> s, int64_t at) {
  if (s.empty()) return;
  std::vector<short> buf(s.begin(), s.end());
  ltc_decoder_write_s16(dec_, buf.data(), buf.size(), at);
  drain();
}

// libltc hands out a frame only when the transition that starts the next bit
// arrives, so a signal that stops exactly at a frame's end would lose its
// last frame. The signal is closed with that transition: a short stretch at
// the opposite level, placed where the quiet began.
void LtcScan::close(int64_t at) {
  if (!open_) return;
  open_ = false;
  int16_t level = static_cast<int16_t>(lastLoud_ < 0 ? peak_ : -peak_);
  std::vector<int16_t> edge(static_cast<size_t>(4 * halfBit_), level);
  feed(edge, at);
}

void LtcScan::write(std::span<const int16_t> samples) {
  int64_t at = total_;
  total_ += static_cast<int64_t>(samples.size());
  size_t lastLoud = samples.size();
  for (size_t i = samples.size(); i-- > 0;) {
    int m = std::abs(int{samples[i]});
    peak_ = std::max(peak_, m);
    if (lastLoud == samples.size() && m >= kQuiet) lastLoud = i;
  }
  if (lastLoud == samples.size()) {  // all quiet
    if (quiet_.empty()) quietAt_ = at;
    quiet_.insert(quiet_.end(), samples.begin(), samples.end());
    if (quiet_.size() >= kLongQuiet) {
      close(quietAt_);
      quiet_.clear();
    }
    return;
  }
  // Sound goes on: the quiet run so far was a gap within the signal.
  feed(quiet_, quietAt_);
  quiet_.clear();
  feed(samples.first(lastLoud + 1), at);
  open_ = true;
  lastLoud_ = samples[lastLoud];
  quietAt_ = at + static_cast<int64_t>(lastLoud) + 1;
  quiet_.assign(samples.begin() + static_cast<std::ptrdiff_t>(lastLoud) + 1, samples.end());
}

std::vector<LtcFrame> LtcScan::finish() {
  close(quietAt_);
  quiet_.clear();
  return std::move(frames_);
}

}  // namespace gb::check
