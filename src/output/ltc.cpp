#include "output/ltc.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr int kSampleRate = 48000;
constexpr int kFrameBits = 80;

bool isSeparator(char c) { return c == ':' || c == ';' || c == '.'; }

// Reads a field made of decimal digits only; no sign, no blanks.
bool readField(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Puts the `width` low bits of `value` at `first`, lowest bit first.
void putField(LtcFrameBits& bits, int first, int width, int value) {
  for (int i = 0; i < width; ++i) bits[static_cast<size_t>(first + i)] = ((value >> i) & 1) != 0;
}

// Streams level values (-1, 0, +1) to the file as smoothed 16-bit samples:
// each sample is a quarter of each neighbour's level plus half its own, so
// every edge is spread over two samples at half level. Write errors are
// remembered and end all further writing.
class SampleSink {
 public:
  SampleSink(int fd, std::string_view path) : fd_(fd), path_(path) {
    // The smoothed level is (a + 2b + c) / 4; its nine possible values are
    // looked up rather than computed per sample.
    const float gain = static_cast<float>(32767.0 * std::pow(10.0, -0.5));
    for (int sum = -4; sum <= 4; ++sum) {
      float level = static_cast<float>(sum) * 0.25f;
      table_[static_cast<size_t>(sum + 4)] = static_cast<int16_t>(level * gain);
    }
    buf_.resize(64 * 1024);
  }

  // Appends `level` until the stream holds `upto` levels.
  void fillTo(int64_t upto, int level) {
    while (count_ < upto) push(level);
  }

  int64_t count() const { return count_; }

  // Writes the last sample and whatever is buffered; the first write error.
  Status finish() {
    if (count_ > 0) emit(prev_ + 2 * cur_ + cur_);
    flush();
    return written_;
  }

 private:
  void push(int level) {
    if (count_ == 0) {
      prev_ = level;  // the first sample stands in for its missing neighbour
    } else {
      emit(prev_ + 2 * cur_ + level);
      prev_ = cur_;
    }
    cur_ = level;
    ++count_;
  }

  void emit(int sum) {
    auto v = static_cast<uint16_t>(table_[static_cast<size_t>(sum + 4)]);
    buf_[used_] = static_cast<char>(v & 0xff);
    buf_[used_ + 1] = static_cast<char>(v >> 8);
    used_ += 2;
    if (used_ == buf_.size()) flush();
  }

  void flush() {
    size_t used = std::exchange(used_, 0);
    if (written_) written_ = writeAll(fd_, std::string_view(buf_.data(), used), path_);
  }

  int fd_;
  std::string_view path_;
  std::array<int16_t, 9> table_{};
  std::vector<char> buf_;
  size_t used_ = 0;
  int64_t count_ = 0;
  int prev_ = 0;
  int cur_ = 0;
  Status written_;
};

}  // namespace

Result<Timecode> parseTimecode(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return Timecode{};
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && isSeparator(t[i])) ++i;
    size_t start = i;
    while (i < t.size() && !isSeparator(t[i])) ++i;
    if (i > start) parts.push_back(t.substr(start, i - start));
  }
  Timecode tc;
  if (parts.size() != 4 || !readField(parts[0], tc.hours) || !readField(parts[1], tc.minutes) ||
      !readField(parts[2], tc.seconds) || !readField(parts[3], tc.frames)) {
    return fail(ErrorKind::Invalid, "timecode {} should look like 10:00:00:00", quoted(t));
  }
  if (tc.hours > 23 || tc.minutes > 59 || tc.seconds > 59) {
    return fail(ErrorKind::Invalid, "timecode {} is out of range", quoted(t));
  }
  return tc;
}

std::string tmcdTimecode(std::string_view text, double fps) {
  auto tc = parseTimecode(text);
  if (!tc) return "";
  int64_t frames = tc->frames;
  if (fps > 31) frames *= 2;
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", tc->hours, tc->minutes, tc->seconds,
                     ltcRateFor(fps).dropFrame ? ";" : ":", frames);
}

LtcRate ltcRateFor(double fps) {
  // Infinity has no usable count either, nor a rate whose count would not fit
  // an int; they are treated like "not a number".
  if (!std::isfinite(fps) || fps > 2.0 * std::numeric_limits<int>::max()) return {25, false, 25};
  double r = fps > 31 ? fps / 2 : fps;
  if (std::fabs(r - 29.97) <= 0.02) return {30, true, 30000.0 / 1001.0};
  if (std::fabs(r - 23.976) <= 0.02) return {24, false, 24000.0 / 1001.0};
  if (r < 1) return {25, false, 25};
  auto n = static_cast<int>(std::lround(r));
  return {n, false, static_cast<double>(n)};
}

LtcFrameBits ltcBits(int nominal, bool dropFrame, int hours, int minutes, int seconds, int frames) {
  LtcFrameBits bits{};
  putField(bits, 0, 4, frames % 10);
  putField(bits, 8, 2, frames / 10);
  bits[10] = dropFrame;
  putField(bits, 16, 4, seconds % 10);
  putField(bits, 24, 3, seconds / 10);
  putField(bits, 32, 4, minutes % 10);
  putField(bits, 40, 3, minutes / 10);
  putField(bits, 48, 4, hours % 10);
  putField(bits, 56, 2, hours / 10);
  // Sync word 0011111111111101, bit 64 first.
  for (int i = 66; i <= 77; ++i) bits[static_cast<size_t>(i)] = true;
  bits[79] = true;
  auto ones = std::count(bits.begin(), bits.end(), true);
  if (ones % 2 != 0) bits[nominal == 25 ? 59 : 27] = true;
  return bits;
}

Status WriteLTC(const std::string& path, std::string_view start, double fps, double seconds) {
  const LtcRate rate = ltcRateFor(fps);
  auto tc = parseTimecode(start);
  if (!tc) return std::unexpected(tc.error());
  const int64_t n = rate.nominal;

  // Frame count of the first label; drop-frame labels skip two numbers in
  // every minute that is not a tenth.
  const int64_t mins = 60 * int64_t{tc->hours} + tc->minutes;
  int64_t first = n * (60 * mins + tc->seconds) + std::min<int64_t>(tc->frames, n - 1);
  if (rate.dropFrame) first -= 2 * (mins - mins / 10);

  // Frames 0 to F are written, F being the length in frames rounded up: a
  // length of 0 gives the one frame; a length of a frame or more below 0, or
  // one that is not a finite number, gives none.
  const double wanted = std::ceil(seconds * rate.real);
  const int64_t lastFrame = std::isfinite(wanted) && wanted >= -1 ? static_cast<int64_t>(wanted) : -1;
  const double halfBit = double{kSampleRate} / (160 * rate.real);
  const auto total = static_cast<int64_t>(std::ceil(static_cast<double>(160 * lastFrame + 160) * halfBit));
  auto position = [&](int64_t halfBits) {
    return std::min(total, static_cast<int64_t>(std::llround(static_cast<double>(halfBits) * halfBit)));
  };

  auto fd = openFile(pathFromUtf8(path), O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());

  SampleSink sink(fd->get(), path);
  int level = -1;
  int64_t m = 0;
  for (int64_t i = 0; i <= lastFrame; ++i) {
    int64_t t = first + i;
    if (rate.dropFrame) {
      int64_t d = t / 17982;
      int64_t q = t % 17982;
      t += 18 * d;
      if (q >= 2) t += 2 * ((q - 2) / 1798);
    }
    const LtcFrameBits bits = ltcBits(rate.nominal, rate.dropFrame, static_cast<int>((t / (n * 3600)) % 24),
                                      static_cast<int>((t / (n * 60)) % 60), static_cast<int>((t / n) % 60),
                                      static_cast<int>(t % n));
    // Biphase mark: every bit starts with a transition, and a one has a
    // second transition in its middle.
    for (int b = 0; b < kFrameBits; ++b) {
      level = -level;
      sink.fillTo(position(m + 1), level);
      if (bits[static_cast<size_t>(b)]) level = -level;
      sink.fillTo(position(m + 2), level);
      m += 2;
    }
  }
  sink.fillTo(position(m), level);
  sink.fillTo(total, 0);  // samples after the last edge stay silent

  if (auto st = sink.finish(); !st) return st;
  return fd->close(path);
}

}  // namespace gb
