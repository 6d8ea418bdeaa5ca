#include "output/ltc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/clips.h"
#include "output/ltc_reader.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using test::label;
using test::nextLabel;

// Full and half level of the signal: 32767 x 10^-0.5 cut toward zero.
constexpr int16_t kFull = 10361;
constexpr int16_t kHalf = 5180;

std::vector<int16_t> readSamples(const std::string& path) {
  auto data = readFile(path);
  EXPECT_TRUE(data) << (data ? "" : data.error().message);
  std::vector<int16_t> out;
  if (!data) return out;
  EXPECT_EQ(data->size() % 2, 0u);
  for (size_t i = 0; i + 1 < data->size(); i += 2) {
    auto lo = static_cast<uint8_t>((*data)[i]);
    auto hi = static_cast<uint8_t>((*data)[i + 1]);
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
  }
  return out;
}

std::string bitText(const LtcFrameBits& bits) {
  std::string s;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (i > 0 && i % 8 == 0) s += ' ';
    s += bits[i] ? '1' : '0';
  }
  return s;
}

// ---------------------------------------------------------------------------

struct ParseCase {
  std::string text;
  Timecode want;
  std::string error;  // empty when the text reads
};

TEST(ParseTimecode, ReadsOrRefuses) {
  const std::vector<ParseCase> cases = {
      {"10:00:00:00", {10, 0, 0, 0}, ""},
      {"10.00.00.00", {10, 0, 0, 0}, ""},
      {"10;00;00;00", {10, 0, 0, 0}, ""},
      {"  10:00:00:00\t", {10, 0, 0, 0}, ""},
      {"", {0, 0, 0, 0}, ""},
      {"   ", {0, 0, 0, 0}, ""},
      {"1:2:3:4", {1, 2, 3, 4}, ""},
      {":23::59.;59:99.", {23, 59, 59, 99}, ""},  // runs and ends of separators; frames unchecked
      {"00:00:59;28", {0, 0, 59, 28}, ""},
      {"10:00:00", {}, "timecode \"10:00:00\" should look like 10:00:00:00"},
      {"10:00:00:-1", {}, "timecode \"10:00:00:-1\" should look like 10:00:00:00"},
      {"aa:bb:cc:dd", {}, "timecode \"aa:bb:cc:dd\" should look like 10:00:00:00"},
      {"10:00:00:00:00", {}, "timecode \"10:00:00:00:00\" should look like 10:00:00:00"},
      {" 10 00 00 00 ", {}, "timecode \"10 00 00 00\" should look like 10:00:00:00"},
      {"10:00:00:1.5x", {}, "timecode \"10:00:00:1.5x\" should look like 10:00:00:00"},
      {"10:00:00:99999999999", {}, "timecode \"10:00:00:99999999999\" should look like 10:00:00:00"},
      {"1\"0:00:00", {}, "timecode \"1\\\"0:00:00\" should look like 10:00:00:00"},
      {"::::", {}, "timecode \"::::\" should look like 10:00:00:00"},
      {"24:00:00:00", {}, "timecode \"24:00:00:00\" is out of range"},
      {" 10:60:00:00 ", {}, "timecode \"10:60:00:00\" is out of range"},
      {"10:00:60:00", {}, "timecode \"10:00:60:00\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTimecode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(TmcdTimecode, NamesTheContainerStart) {
  const struct {
    std::string text;
    double fps;
    std::string want;
  } cases[] = {
      {"10:00:00:00", 25, "10:00:00:00"},
      {"00:00:59:28", 29.97, "00:00:59;28"},
      {"10:00:00:12", 50, "10:00:00:24"},
      {"10:00:00:12", 59.94, "10:00:00;24"},
      {"10:00:00:12", 60, "10:00:00:24"},
      {"10:00:00:30", 25, "10:00:00:30"},  // frames beyond the rate are kept
      {"", 30, "00:00:00:00"},
      {" 1.2.3.4 ", 23.976, "01:02:03:04"},
      {"24:00:00:00", 25, ""},
      {"soon", 25, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @ " + std::to_string(c.fps));
    EXPECT_EQ(tmcdTimecode(c.text, c.fps), c.want);
  }
}

TEST(LtcRateFor, CountsPerSecond) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double fps;
    LtcRate want;
  } cases[] = {
      {25, {25, false, 25}},
      {50, {25, false, 25}},
      {30, {30, false, 30}},
      {60, {30, false, 30}},
      {29.97, {30, true, 30000.0 / 1001}},
      {29.98, {30, true, 30000.0 / 1001}},
      {59.94, {30, true, 30000.0 / 1001}},
      {23.976, {24, false, 24000.0 / 1001}},
      {47.952, {24, false, 24000.0 / 1001}},
      {24, {24, false, 24}},
      {12.5, {13, false, 13}},
      {31, {31, false, 31}},
      {62, {31, false, 31}},
      {0, {25, false, 25}},
      {0.5, {25, false, 25}},
      {-30, {25, false, 25}},
      {nan, {25, false, 25}},
      {std::numeric_limits<double>::infinity(), {25, false, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    LtcRate got = ltcRateFor(c.fps);
    EXPECT_EQ(got.nominal, c.want.nominal);
    EXPECT_EQ(got.dropFrame, c.want.dropFrame);
    EXPECT_DOUBLE_EQ(got.real, c.want.real);
  }
}

// Frames worked out by hand from the ST 12-1 layout: BCD digits lowest bit
// first, drop-frame flag at 10, colour frame (11) and binary group flags
// (43, 58 and, away from 25, 59) zero, sync word 0011111111111101 at 64-79,
// and the polarity bit (27, or 59 at 25) making the ones even.
TEST(LtcBits, MatchesHandWorkedFrames) {
  const struct {
    int nominal;
    bool drop;
    Timecode tc;
    std::string want;  // bit 0 first, in groups of 8
  } cases[] = {
      // 14 ones: no polarity bit.
      {25,
       false,
       {10, 0, 0, 0},
       "00000000 00000000 00000000 00000000 00000000 00000000 00000000 10000000 00111111 11111101"},
      // 15 ones: bit 59 at 25.
      {25,
       false,
       {10, 0, 0, 1},
       "10000000 00000000 00000000 00000000 00000000 00000000 00000000 10010000 00111111 11111101"},
      // 10 field ones + 13: bit 59 (bit 27 stays 0 at 25).
      {25,
       false,
       {23, 45, 12, 24},
       "00100000 01000000 01000000 10000000 10100000 00100000 11000000 01010000 00111111 11111101"},
      // Drop flag, minute 1: 16 ones, no polarity bit.
      {30,
       true,
       {0, 1, 0, 2},
       "01000000 00100000 00000000 00000000 10000000 00000000 00000000 00000000 00111111 11111101"},
      // Drop flag and minute tens: 15 ones, bit 27.
      {30,
       true,
       {0, 10, 0, 0},
       "00000000 00100000 00000000 00010000 00000000 10000000 00000000 00000000 00111111 11111101"},
      // Every field at its largest: 27 ones, bit 27.
      {30,
       false,
       {23, 59, 59, 29},
       "10010000 01000000 10010000 10110000 10010000 10100000 11000000 01000000 00111111 11111101"},
      // 26 ones at 24: even, nothing added; bit 59 is never the polarity bit here.
      {24,
       false,
       {12, 34, 56, 17},
       "11100000 10000000 01100000 10100000 00100000 11000000 01000000 10000000 00111111 11111101"},
      // 13 ones (sync word only) at 24: bit 27.
      {24,
       false,
       {0, 0, 0, 0},
       "00000000 00000000 00000000 00010000 00000000 00000000 00000000 00000000 00111111 11111101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fps{} {}", c.nominal, c.drop ? " drop" : "", label(c.tc)));
    auto bits = ltcBits(c.nominal, c.drop, c.tc.hours, c.tc.minutes, c.tc.seconds, c.tc.frames);
    EXPECT_EQ(bitText(bits), c.want);
  }
}

// ---------------------------------------------------------------------------

class WriteLtcTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::tempDir("ltc"); }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
};

// ceil(seconds x rate) + 1 frames: a 30 s output asks for 31 s of timecode.
TEST_F(WriteLtcTest, WritesFramesThatCoverTheLength) {
  const struct {
    double fps;
    double seconds;
    uintmax_t bytes;
  } cases[] = {
      {25, 31, 776 * 1920 * 2},  // 775 + 1 frames, 31.04 s
      {50, 1, 26 * 1920 * 2},    // counts at 25
      {25, 0, 1920 * 2},         // one frame
      {29.97, 1, 49650 * 2},     // 31 frames of 1601.6 samples, rounded up
      {24, 2, 98000 * 2},        // 49 frames of 2000 samples
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fps, {} s", c.fps, c.seconds));
    std::string p = path("len.pcm");
    ASSERT_TRUE(WriteLTC(p, "10:00:00:00", c.fps, c.seconds));
    EXPECT_EQ(fs::file_size(p), c.bytes);
  }
}

// A rate too large for an int count gave a count of 0 or below, and writing
// its timecode divided by zero.
TEST_F(WriteLtcTest, RatesBeyondAnyCountWriteAt25) {
  for (double fps : {4.3e9, 1e18, 2.6e67, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(fps);
    EXPECT_EQ(ltcRateFor(fps), (LtcRate{25, false, 25}));
    std::string p = path("huge.pcm");
    ASSERT_TRUE(WriteLTC(p, "10:00:00:00", fps, 0));
    EXPECT_EQ(fs::file_size(p), 1920u * 2);  // one frame at 25
  }
}

// The level, the two-sample edges and the biphase-mark cells at the start of
// 10:00:00:00 at 25 fps: 24 samples per bit, bits 0-55 zero, bit 56 one.
TEST_F(WriteLtcTest, ShapesTheSignal) {
  std::string p = path("shape.pcm");
  ASSERT_TRUE(WriteLTC(p, "10:00:00:00", 25, 0));
  auto s = readSamples(p);
  ASSERT_EQ(s.size(), 1920u);
  std::vector<int16_t> head(s.begin(), s.begin() + 49);
  std::vector<int16_t> want(49, 0);
  for (int i = 0; i < 49; ++i) want[static_cast<size_t>(i)] = i < 24 ? kFull : i < 48 ? -kFull : kFull;
  want[23] = kHalf;
  want[24] = -kHalf;
  want[47] = -kHalf;
  want[48] = kHalf;
  EXPECT_EQ(head, want);
  // Bit 56 (a one) spans samples 1344-1367 with its middle transition at 1356.
  std::vector<int16_t> one(s.begin() + 1343, s.begin() + 1370);
  std::vector<int16_t> wantOne = {-kHalf, kHalf};
  for (int i = 0; i < 10; ++i) wantOne.push_back(kFull);
  wantOne.insert(wantOne.end(), {kHalf, -kHalf});
  for (int i = 0; i < 10; ++i) wantOne.push_back(-kFull);
  wantOne.insert(wantOne.end(), {-kHalf, kHalf, kFull});
  EXPECT_EQ(one, wantOne);
}

// Half-bit cells of 12.5 samples at 24 fps: cell boundaries fall on 12.5 k
// rounded half away from zero (13, 25, 38, ...), so a one in bit 0 turns at
// sample 13, not 12.
TEST_F(WriteLtcTest, PlacesEdgesOnRoundedHalfBits) {
  std::string p = path("edges.pcm");
  ASSERT_TRUE(WriteLTC(p, "00:00:00:01", 24, 0));
  auto s = readSamples(p);
  ASSERT_EQ(s.size(), 2000u);
  std::vector<int64_t> edges;
  for (size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) edges.push_back(static_cast<int64_t>(i));
  }
  std::vector<int64_t> want;
  auto bits = ltcBits(24, false, 0, 0, 0, 1);
  for (int b = 0; b < 80; ++b) {
    if (b > 0) want.push_back(static_cast<int64_t>(std::floor(25.0 * b + 0.5)));
    if (bits[static_cast<size_t>(b)]) want.push_back(static_cast<int64_t>(std::floor(25.0 * b + 12.5 + 0.5)));
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.front(), 13);
  EXPECT_EQ(edges, want);
}

TEST_F(WriteLtcTest, ReportsFailures) {
  // A bad start is the reader's own message, and nothing is written.
  std::string p = path("bad.pcm");
  auto bad = WriteLTC(p, "25:00:00:00", 25, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "timecode \"25:00:00:00\" is out of range");
  EXPECT_FALSE(fs::exists(p));

  auto shape = WriteLTC(p, "10:00", 25, 1);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message, "timecode \"10:00\" should look like 10:00:00:00");

  std::string missing = path("no-such-folder/x.pcm");
  auto open = WriteLTC(missing, "", 25, 1);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "open " + missing + ": no such file or directory");

  // A device that is always full fails on writing.
  if (fs::exists("/dev/full")) {
    auto full = WriteLTC("/dev/full", "", 25, 1);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "write /dev/full: no space left on device");
  }
}

TEST_F(WriteLtcTest, EmptiesAnExistingFileAndLetsEveryoneReadIt) {
  std::string p = path("reuse.pcm");
  ASSERT_TRUE(WriteLTC(p, "", 25, 5));
  ASSERT_TRUE(WriteLTC(p, "", 25, 0));
  EXPECT_EQ(fs::file_size(p), 1920u * 2);
  mode_t old = ::umask(0);
  fs::remove(p);
  ASSERT_TRUE(WriteLTC(p, "", 25, 0));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// ---------------------------------------------------------------------------
// The signal read back by libltc, frame after frame.

struct ReadCase {
  double fps;
  std::string start;
  double seconds;
  Timecode first;  // label of the first frame
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << fmt::format("{} fps from {} for {} s", c.fps, c.start, c.seconds);
}

class LtcReadBack : public WriteLtcTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LtcReadBack, ReaderSeesEveryLabel) {
  const ReadCase& c = GetParam();

  std::string p = path("read.pcm");
  ASSERT_TRUE(WriteLTC(p, c.start, c.fps, c.seconds));
  auto samples = readSamples(p);
  const LtcRate rate = ltcRateFor(c.fps);
  const double perFrame = 48000 / rate.real;
  const auto frames = static_cast<int64_t>(std::ceil(c.seconds * rate.real)) + 1;

  // The labels a reader must see, counted one after the other.
  std::vector<Timecode> want = {c.first};
  while (static_cast<int64_t>(want.size()) < frames)
    want.push_back(nextLabel(want.back(), rate.nominal, rate.dropFrame));

  auto got = test::decodeLtc(samples, perFrame);
  // A reader knows a frame only at the edge that ends it, and the last frame's
  // end has no edge, so that one frame may go unseen; all others must be read,
  // in order, each where it belongs.
  ASSERT_GE(static_cast<int64_t>(got.size()), frames - 1);
  ASSERT_LE(static_cast<int64_t>(got.size()), frames);
  for (size_t k = 0; k < got.size(); ++k) {
    const auto& g = got[k];
    const auto i = static_cast<size_t>(std::llround(static_cast<double>(g.start) / perFrame));
    ASSERT_LT(i, want.size());
    if (k > 0) {
      ASSERT_EQ(i, static_cast<size_t>(std::llround(static_cast<double>(got[k - 1].start) / perFrame)) + 1);
    }
    const Timecode& w = want[i];
    SCOPED_TRACE(fmt::format("frame {} want {}", i, label(w)));
    EXPECT_EQ(label({g.hours, g.minutes, g.seconds, g.frames}), label(w));
    EXPECT_EQ(g.dropFrame, rate.dropFrame);
    EXPECT_FALSE(g.reverse);
    EXPECT_EQ(std::count(g.bits.begin(), g.bits.end(), true) % 2, 0) << "odd number of ones";
    EXPECT_EQ(bitText(g.bits),
              bitText(ltcBits(rate.nominal, rate.dropFrame, w.hours, w.minutes, w.seconds, w.frames)));
    // The reader's estimate of where the frame starts lies within a bit of
    // i frame lengths.
    EXPECT_NEAR(static_cast<double>(g.start), static_cast<double>(i) * perFrame, perFrame / 80);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LtcReadBack,
    ::testing::Values(
        ReadCase{25, "10:00:00:00", 3, {10, 0, 0, 0}},
        ReadCase{25, "10:00:00:30", 1, {10, 0, 0, 24}},    // frame field beyond the rate
        ReadCase{50, "10:00:00:12", 2, {10, 0, 0, 12}},    // counts at 25
        ReadCase{30, "23:59:59:20", 1, {23, 59, 59, 20}},  // wraps to 00:00:00:00
        ReadCase{60, "00:00:00:00", 1, {0, 0, 0, 0}}, ReadCase{24, "01:00:00:00", 2, {1, 0, 0, 0}},
        ReadCase{23.976, "01:00:59:10", 2, {1, 0, 59, 10}}, ReadCase{12.5, "00:00:00:00", 2, {0, 0, 0, 0}},
        ReadCase{29.97, "00:00:59:28", 2, {0, 0, 59, 28}},  // 00:01:00:02 follows 59:29
        ReadCase{29.97, "00:09:59:20", 1, {0, 9, 59, 20}},  // 00:10:00:00 is not skipped
        ReadCase{29.97, "00:59:59:20", 1, {0, 59, 59, 20}},
        ReadCase{29.97, "00:08:59:15", 62, {0, 8, 59, 15}},  // a drop minute and a tenth
        ReadCase{59.94, "00:00:59:20", 2, {0, 0, 59, 20}}, ReadCase{59.94, "10:00:00:00", 1, {10, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      std::string n = fmt::format("fps{}_{}", info.param.fps, info.param.start);
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace gb
