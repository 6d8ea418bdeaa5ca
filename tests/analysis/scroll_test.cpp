#include "analysis/scroll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "common/clips.h"
#include "log/log.h"

namespace gb {
namespace {

using test::clip;
using test::ffmpegPath;
using Frame = std::vector<uint8_t>;

// A grey frame of `rows` × w filled column by column.
Frame frameOf(int w, int rows, const std::function<int(int col)>& grey) {
  Frame f(static_cast<size_t>(w) * static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < w; ++c) f[static_cast<size_t>(r * w + c)] = static_cast<uint8_t>(grey(c));
  return f;
}

// Irregular artwork along an endless strip: no shift but 0 maps it onto itself.
int texel(int x) {
  uint32_t h = static_cast<uint32_t>(x) * 2654435761u;
  h ^= h >> 15;
  return static_cast<int>(h % 200) + 20;
}

// The strip seen through a window w wide whose left edge is at `pos`.
Frame window(int w, int pos, int rows = kScrollRows) {
  return frameOf(w, rows, [pos](int c) { return texel(c + pos); });
}

// Kept frames back to back.
std::vector<uint8_t> joined(const std::vector<Frame>& frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST(ScrollWorkingValues, WidthStepStride) {
  struct WidthCase {
    int source, want;
  } widths[] = {{1920, 960}, {960, 960}, {961, 960}, {641, 640}, {640, 640}, {17, 16}, {16, 16}};
  for (const auto& c : widths) EXPECT_EQ(scrollWidth(c.source), c.want) << c.source;

  struct StepCase {
    double fps;
    int want;
  } steps[] = {
      {25, 5},  {30, 6}, {29.97, 6}, {50, 10}, {60, 12}, {12.5, 3},  // 2.5 rounds away from zero
      {7.5, 2},                                                      // 1.5 likewise
      {1, 1},                                                        // 0.2 rounds to 0, raised to 1
      {0, 5},                                                        // unknown rate counts as 25
      {-3, 5},
  };
  for (const auto& c : steps) EXPECT_EQ(scrollStep(c.fps), c.want) << c.fps;
  EXPECT_EQ(scrollRate(0), 25);
  EXPECT_EQ(scrollRate(29.97), 29.97);

  struct StrideCase {
    int kept, want;
  } strides[] = {{3, 1}, {121, 1}, {122, 2}, {241, 2}, {242, 3}, {300, 3}};
  for (const auto& c : strides) EXPECT_EQ(pairStride(c.kept), c.want) << c.kept;
}

TEST(ShiftCost, MeanOverOverlap) {
  const Frame a = {10, 20, 30, 40, 0, 0, 0, 60};
  const Frame b = {20, 30, 40, 50, 0, 0, 60, 0};
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int rows, s;
    double want;
  } cases[] = {
      {1, 0, 10},                // every column differs by 10
      {1, 1, 0},                 // B[j] = A[j + 1]
      {1, -1, 20},               // B[1..3] against A[0..2]
      {1, 2, 10},                // overlap 2 = w/2 still counts
      {1, 3, inf},               // overlap 1 < w/2
      {1, -3, inf}, {2, 0, 20},  // second row: (0 + 0 + 60 + 60) / 4, averaged with the first
      {2, 1, 0},                 // both rows match at shift 1
      {2, -1, 20},               // 60 in each row over 2 × 3 compared pixels
  };
  for (const auto& c : cases)
    EXPECT_EQ(shiftCost(a, b, 4, c.rows, c.s), c.want) << c.rows << " rows, s " << c.s;
}

TEST(WrapCost, ComparesTheWrappedColumns) {
  const Frame a = {10, 20, 30, 40};
  const Frame b = {20, 30, 40, 50};
  struct Case {
    int s;
    double want;
  } cases[] = {
      {0, 0},    // nothing wraps
      {1, 40},   // B[3] against A[0]
      {-1, 20},  // B[0] against A[3]
      {2, 30},   // B[2], B[3] against A[0], A[1]
  };
  for (const auto& c : cases) EXPECT_EQ(wrapCost(a, b, 4, 1, c.s), c.want) << c.s;

  // Artwork that loops at the frame width joins without any difference.
  constexpr int w = 64;
  Frame loopA = frameOf(w, kScrollRows, [](int c) { return texel(c % w); });
  Frame loopB = frameOf(w, kScrollRows, [](int c) { return texel((c + 5) % w); });
  EXPECT_EQ(wrapCost(loopA, loopB, w, kScrollRows, 5), 0);
  EXPECT_GT(wrapCost(window(w, 0), window(w, 5), w, kScrollRows, 5), 20);
}

TEST(SearchShift, FindsTheShiftWithinAQuarterWidth) {
  constexpr int w = 64;  // shifts -16 .. 16
  for (int d : {-16, -7, -1, 1, 5, 16}) {
    Frame a = window(w, 100), b = window(w, 100 + d);
    double e0 = shiftCost(a, b, w, kScrollRows, 0);
    ShiftSearch got = searchShift(a, b, w, kScrollRows, e0);
    EXPECT_EQ(got.shift, d);
    EXPECT_EQ(got.cost, 0) << d;
  }
  // Beyond a quarter of the width the true shift is not searched.
  Frame a = window(w, 100), b = window(w, 117);
  EXPECT_NE(searchShift(a, b, w, kScrollRows, shiftCost(a, b, w, kScrollRows, 0)).shift, 17);
}

TEST(SearchShift, EqualCostsPreferZeroThenTheMostNegative) {
  constexpr int w = 64;
  // A pattern of period 4 moved by 2: every shift of 2 mod 4 in -16 .. 16
  // matches exactly; the most negative of them, -14, wins.
  auto bars = [](int c) { return (c % 4) < 2 ? 0 : 100; };
  Frame a = frameOf(w, kScrollRows, bars);
  Frame b = frameOf(w, kScrollRows, [&](int c) { return bars(c + 2); });
  ShiftSearch got = searchShift(a, b, w, kScrollRows, shiftCost(a, b, w, kScrollRows, 0));
  EXPECT_EQ(got.shift, -14);
  EXPECT_EQ(got.cost, 0);

  // A flat change of brightness costs the same at every shift: 0 stays.
  Frame dark = frameOf(w, kScrollRows, [](int) { return 10; });
  Frame light = frameOf(w, kScrollRows, [](int) { return 60; });
  got = searchShift(dark, light, w, kScrollRows, 50);
  EXPECT_EQ(got.shift, 0);
  EXPECT_EQ(got.cost, 50);
}

std::vector<ShiftPair> recordsOf(std::initializer_list<int> shifts, double e = 1, double wrapErr = 1) {
  std::vector<ShiftPair> out;
  for (int d : shifts) out.push_back({d, e, 20, wrapErr});
  return out;
}

TEST(DecideScroll, MedianToleranceShareAndSpeed) {
  struct Case {
    const char* name;
    std::vector<ShiftPair> records;
    int moving;
    int sourceWidth, w;
    double rate;
    int step;
    ScrollInfo want;
  } cases[] = {
      {"no moving pair", {}, 0, 1920, 960, 25, 5, {}},
      {"two records are too few, share stays 0", recordsOf({4, 4}), 2, 1920, 960, 25, 5, {}},
      {"left at 40 px/s", recordsOf({4, 4, 4}), 3, 1920, 960, 25, 5, {true, "left", 40, true, 1}},
      {"right at 40 px/s", recordsOf({-4, -4, -4}), 3, 1920, 960, 25, 5, {true, "right", 40, true, 1}},
      // Sorted 2 2 2 10 10 10: the upper middle value 10 is the median.
      {"even count takes the upper median",
       recordsOf({10, 2, 10, 2, 10, 2}),
       6,
       1920,
       960,
       25,
       5,
       {true, "left", 100, true, 0.5}},
      // Median 8, tolerance 2: 10 is in, 11 is out.
      {"tolerance a quarter of the median",
       recordsOf({8, 11, 8, 10, 8}),
       5,
       960,
       960,
       25,
       5,
       {true, "left", 40, true, 0.8}},
      // Median 2, tolerance 1.5: 1 and 3 are in, 4 is out.
      {"tolerance at least 1.5",
       recordsOf({1, 2, 4, 2, 3}),
       5,
       960,
       960,
       25,
       5,
       {true, "left", 10, true, 0.8}},
      {"a third of the moving pairs",
       recordsOf({4, 4, 4}),
       9,
       1920,
       960,
       25,
       5,
       {false, "", 0, false, 1.0 / 3}},
      {"half of the moving pairs is enough",
       recordsOf({4, 4, 4}),
       6,
       1920,
       960,
       25,
       5,
       {true, "left", 40, true, 0.5}},
      // 1366 × 3 / 960 / (6 / 29.97) = 21.32.
      {"speed in source pixels per second",
       recordsOf({3, 3, 3}),
       3,
       1366,
       960,
       29.97,
       6,
       {true, "left", 21, true, 1}},
      // 960 × 1 / 960 / (2 / 5) = 2.5 rounds away from zero.
      {"speed rounds halves up", recordsOf({1, 1, 1}), 3, 960, 960, 5, 2, {true, "left", 3, true, 1}},
      // Seamless when the mean wrap error is at most 4 + 2 × the mean error.
      {"wrap error at the limit is seamless",
       recordsOf({4, 4, 4}, 1, 6),
       3,
       960,
       960,
       25,
       5,
       {true, "left", 20, true, 1}},
      {"wrap error past the limit shows a seam",
       recordsOf({4, 4, 4}, 1, 6.01),
       3,
       960,
       960,
       25,
       5,
       {true, "left", 20, false, 1}},
  };
  for (const auto& c : cases) {
    ScrollInfo got = decideScroll(c.records, c.moving, c.w, c.sourceWidth, c.rate, c.step);
    EXPECT_EQ(got.scrolling, c.want.scrolling) << c.name;
    EXPECT_EQ(got.direction, c.want.direction) << c.name;
    EXPECT_EQ(got.speed, c.want.speed) << c.name;
    EXPECT_EQ(got.seamless, c.want.seamless) << c.name;
    EXPECT_DOUBLE_EQ(got.share, c.want.share) << c.name;
  }
}

TEST(ScrollFromFrames, VerdictFromKeptFrames) {
  constexpr int w = 64;
  auto moving = [&](std::vector<int> positions) {
    std::vector<Frame> frames;
    for (int p : positions) frames.push_back(window(w, p));
    return frames;
  };
  // Fresh artwork in every frame: moving, but no shift explains it.
  auto cut = [&](int k) { return window(w, 100000 * (k + 1)); };

  struct Case {
    const char* name;
    std::vector<Frame> frames;
    ScrollInfo want;
  } cases[] = {
      {"still", moving({0, 0, 0, 0, 0}), {}},
      {"two frames are too few", moving({0, 4}), {}},
      // Source 128 wide (w 64) at 25 fps: 2 × 4 px per 0.2 s = 40 px/s.
      {"left", moving({0, 4, 8, 12, 16, 20}), {true, "left", 40, false, 1}},
      {"right", moving({40, 36, 32, 28, 24, 20}), {true, "right", 40, false, 1}},
      {"only two shift records",
       [&] {
         auto f = moving({0, 4, 8});
         for (int k = 0; k < 4; ++k) f.push_back(cut(k));
         return f;
       }(),
       {}},
      {"a third of the moving pairs shift",
       [&] {
         auto f = moving({0, 4, 8, 12});
         f.push_back(f.back());  // a still pair, not counted
         for (int k = 0; k < 6; ++k) f.push_back(cut(k));
         return f;
       }(),
       {false, "", 0, false, 1.0 / 3}},
  };
  for (const auto& c : cases) {
    ScrollInfo got = scrollFromFrames(joined(c.frames), w, 128, 25, 5);
    EXPECT_EQ(got.scrolling, c.want.scrolling) << c.name;
    EXPECT_EQ(got.direction, c.want.direction) << c.name;
    EXPECT_EQ(got.speed, c.want.speed) << c.name;
    EXPECT_EQ(got.seamless, c.want.seamless) << c.name;
    EXPECT_DOUBLE_EQ(got.share, c.want.share) << c.name;
  }
}

TEST(ScrollFromFrames, ArtworkLoopingAtTheFrameWidthIsSeamless) {
  constexpr int w = 64;
  std::vector<Frame> frames;
  for (int k = 0; k < 6; ++k)
    frames.push_back(frameOf(w, kScrollRows, [k](int c) { return texel((c + 3 * k) % w); }));
  ScrollInfo got = scrollFromFrames(joined(frames), w, w, 25, 5);
  EXPECT_TRUE(got.scrolling);
  EXPECT_EQ(got.direction, "left");
  EXPECT_TRUE(got.seamless);
}

TEST(ScrollFromFrames, ManyFramesSearchEveryStrideThPair) {
  // 250 kept frames give stride 3: only pairs (0,1), (3,4), ... are searched.
  // They move left by 2; the unsearched pairs move right by 5, and would
  // outvote them if every pair were searched.
  constexpr int w = 64;
  std::vector<Frame> frames;
  int pos = 0;
  for (int i = 0; i < 250; ++i) {
    frames.push_back(window(w, pos));
    pos += i % 3 == 0 ? 2 : -5;
  }
  ScrollInfo got = scrollFromFrames(joined(frames), w, w, 25, 5);
  EXPECT_TRUE(got.scrolling);
  EXPECT_EQ(got.direction, "left");
  EXPECT_EQ(got.speed, 10);  // 2 px per 0.2 s
}

TEST(ScrollInfoDescribe, FourTexts) {
  struct Case {
    ScrollInfo info;
    const char* want;
  } cases[] = {
      {{}, "doesn't scroll"},
      {{false, "", 0, false, 0.149}, "doesn't scroll"},
      {{false, "", 0, false, 0.15}, "mostly doesn't scroll (it moves sideways about 15% of the time)"},
      {{false, "", 0, false, 1.0 / 3}, "mostly doesn't scroll (it moves sideways about 33% of the time)"},
      {{true, "left", 40, true, 1}, "scrolls left at about 40 px/s; its edges join seamlessly"},
      {{true, "right", 125, false, 0.75},
       "scrolls right at about 125 px/s; its left and right edges don't line up, so a join may show"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.Describe(), c.want);
}

// ---- On clips made with ffmpeg ----

// Irregular grey artwork as an ffmpeg expression of the column `x`.
std::string texture(const std::string& x) { return "(mod(floor(abs(sin((" + x + ")*0.7))*9973),180)+20)"; }

std::vector<std::string> greyClip(const std::string& size, const std::string& lum, int frames) {
  return {"-f",        "lavfi",
          "-i",        "nullsrc=s=" + size + ":r=25",
          "-vf",       "format=gray,geq=lum='" + lum + "'",
          "-frames:v", std::to_string(frames),
          "-c:v",      "ffv1"};
}

VideoInfo source(const std::string& path, int width, int height, double fps) {
  VideoInfo v;
  v.path = path;
  v.width = width;
  v.height = height;
  v.fps = fps;
  return v;
}

TEST(DetectScroll, Clips) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int width, height;
    ScrollInfo want;
    const char* describe;
  } cases[] = {
      {"scroll-still.mkv",
       {"-f", "lavfi", "-i", "smptebars=s=320x48:r=25", "-frames:v", "50", "-c:v", "ffv1"},
       320,
       48,
       {},
       "doesn't scroll"},
      // 1920 wide (w 960): 8 source px per 5 frames at 25 fps is 40 px/s.
      {"scroll-left.mkv",
       greyClip("1920x24", texture("X+floor(8*N/5)"), 75),
       1920,
       24,
       {true, "left", 40, false, 1},
       "scrolls left at about 40 px/s; its left and right edges don't line up, so a join may show"},
      {"scroll-right.mkv",
       greyClip("1920x24", texture("X-floor(8*N/5)+100000"), 75),
       1920,
       24,
       {true, "right", 40, false, 1},
       "scrolls right at about 40 px/s; its left and right edges don't line up, so a join may show"},
      // Artwork exactly one frame wide that loops: 2 px per frame, 50 px/s.
      {"scroll-seamless.mkv",
       greyClip("320x24", texture("mod(X+2*N,320)"), 75),
       320,
       24,
       {true, "left", 50, true, 1},
       "scrolls left at about 50 px/s; its edges join seamlessly"},
      {"scroll-hard-edge.mkv",
       greyClip("320x24", texture("X+2*N"), 75),
       320,
       24,
       {true, "left", 50, false, 1},
       "scrolls left at about 50 px/s; its left and right edges don't line up, so a join may show"},
      // Scrolls for kept frames 0..3, stands still to kept frame 4, then
      // flickers for six moving pairs that no shift explains: 3 of 9.
      {"scroll-partly.mkv",
       greyClip("320x24", texture("X+2*min(N,15)") + "+if(gte(N,20),40*mod(floor(N/5),2),0)", 51),
       320,
       24,
       {false, "", 0, false, 1.0 / 3},
       "mostly doesn't scroll (it moves sideways about 33% of the time)"},
  };
  for (const auto& c : cases) {
    auto got = DetectScroll(ffmpegPath(), source(clip(c.name, c.args), c.width, c.height, 25));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->scrolling, c.want.scrolling) << c.name;
    EXPECT_EQ(got->direction, c.want.direction) << c.name;
    EXPECT_EQ(got->speed, c.want.speed) << c.name;
    EXPECT_EQ(got->seamless, c.want.seamless) << c.name;
    EXPECT_NEAR(got->share, c.want.share, 1e-9) << c.name;
    EXPECT_EQ(got->Describe(), c.describe) << c.name;
  }
}

TEST(ProbePath, ReportsBackgroundAndScrolling) {
  // A blue band whose bars scroll left at 50 px/s (2 px per frame).
  std::string path = clip(
      "probe-scroll.mp4",
      {"-f", "lavfi", "-i", "color=c=0x2050B0:s=1280x96:r=25:d=3", "-vf",
       "drawbox=x=200:y=24:w=40:h=48:color=yellow:t=fill,drawbox=x=840:y=24:w=40:h=48:color=yellow:t=fill,"
       "drawbox=x=520:y=30:w=16:h=30:color=white:t=fill,drawbox=x=1160:y=30:w=16:h=30:color=white:t=fill,"
       "crop=640:96:x='mod(2*n,640)':y=0",
       "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"});
  int64_t before = activityLog().since(0).last;
  auto got = probePath(ffmpegPath(), path);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto direct = DetectBackground(ffmpegPath(), got->info);
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(got->background, *direct);
  EXPECT_TRUE(got->scroll.scrolling);
  EXPECT_EQ(got->scroll.direction, "left");
  EXPECT_EQ(got->scroll.speed, 50);
  EXPECT_TRUE(got->scroll.seamless);  // the artwork repeats every 640 px, the frame width

  std::string info;
  for (const auto& line : activityLog().since(before).lines)
    if (line.kind == "info") info = line.text;
  EXPECT_NE(info.find("background " + *direct + " · scrolls left at about 50 px/s"), std::string::npos)
      << info;
}

TEST(DetectScroll, NoPicture) {
  std::string narrow = clip("scroll-narrow.mkv", greyClip("15x24", texture("X+N"), 25));
  struct Case {
    int width, height;
  } cases[] = {{15, 24}, {320, 0}};
  for (const auto& c : cases) {
    auto got = DetectScroll(ffmpegPath(), source(narrow, c.width, c.height, 25));
    ASSERT_FALSE(got.has_value()) << c.width << "x" << c.height;
    EXPECT_EQ(got.error().message, "no picture");
  }
}

TEST(DetectScroll, UnreadableSourceIsNotScrolling) {
  auto got = DetectScroll(ffmpegPath(), source("/nonexistent/clip.mp4", 1920, 80, 25));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->scrolling);
  EXPECT_EQ(got->share, 0);
}

TEST(DetectScroll, MissingFfmpegIsTheStartError) {
  auto got = DetectScroll("/nonexistent/ffmpeg", source("/nonexistent/clip.mp4", 1920, 80, 25));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("exec: /nonexistent/ffmpeg"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace gb
