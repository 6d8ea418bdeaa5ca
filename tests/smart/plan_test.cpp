#include "smart/plan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "analysis/probe.h"
#include "common/clips.h"
#include "platform/system.h"
#include "smart/cache.h"
#include "smart/frames.h"

namespace gb {
namespace {

// GoogleTest's own regular expressions are a bare subset on Windows (no
// brackets), so the debug lines are matched with the standard library's.
MATCHER_P(FullyMatches, pattern, "fully matches " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

using smart::FrameSet;
using test::grey;
using test::logoRow;
using test::paintFrames;
using test::Px;

constexpr const char* kNoRepeat =
    "this video's artwork doesn't repeat across its width, so it can't be extended smartly";

std::function<Px(int)> plain(Px c) {
  return [c](int) { return c; };
}

// Reads everything written to a temporary debug stream.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(BackgroundProfile, LowerMedianOverFramesAndRows) {
  struct Case {
    const char* name;
    int h;
    std::function<Px(int, int, int)> paint;
    std::function<Px(int)> want;  // by column
  };
  const Case cases[] = {
      // Two values, one each: the lower one.
      {"lower of two", 2, [](int, int, int y) { return y == 0 ? grey(10) : grey(200); }, plain(grey(10))},
      // A bar that moves down the frame covers each row only now and then.
      {"moving bar removed", 10,
       [](int i, int, int y) {
         return y == i ? Px{250, 0, 0} : Px{30, 60, 90};
       },
       plain({30, 60, 90})},
      // Content in three rows of every frame, background in the other seven.
      {"content rows left out", 10,
       [](int, int x, int y) {
         return y < 3 ? grey(x * 6) : Px{static_cast<uint8_t>(5 + x), 15, 25};
       },
       [](int x) {
         return Px{static_cast<uint8_t>(5 + x), 15, 25};
       }},
      // Over all ten rows the lower median is 99; only rows 2-4 lie within 3
      // of it, and their own median is 98.
      {"few typical rows", 10,
       [](int, int, int y) {
         const uint8_t rows[] = {0, 96, 97, 98, 99, 255, 255, 255, 255, 255};
         return grey(rows[y]);
       },
       plain(grey(98))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 columns: more than one batch of histograms, the last one partly filled.
    FrameSet f = paintFrames(40, c.h, 10, c.paint);
    std::vector<float> p = smart::backgroundProfile(f);
    ASSERT_EQ(p.size(), 120u);
    for (int x = 0; x < 40; ++x) {
      const Px want = c.want(x);
      EXPECT_EQ(p[x * 3], want.r) << "column " << x;
      EXPECT_EQ(p[x * 3 + 1], want.g) << "column " << x;
      EXPECT_EQ(p[x * 3 + 2], want.b) << "column " << x;
    }
  }
}

TEST(SmoothProfile, EdgeColumnsRepeat) {
  // One column per row of the table: red 0, 3, 6, 9; green and blue constant.
  std::vector<float> p = {0, 1, 2, 3, 1, 2, 6, 1, 2, 9, 1, 2};
  std::vector<float> s = smart::smoothProfile(p, 4, 1);
  ASSERT_EQ(s.size(), 12u);
  EXPECT_FLOAT_EQ(s[0], 1);  // (0 + 0 + 3) / 3
  EXPECT_FLOAT_EQ(s[3], 3);  // (0 + 3 + 6) / 3
  EXPECT_FLOAT_EQ(s[9], 8);  // (6 + 9 + 9) / 3
  EXPECT_FLOAT_EQ(s[4], 1);
  EXPECT_FLOAT_EQ(s[11], 2);
  // A radius wider than the tile counts the edges many times.
  std::vector<float> wide = smart::smoothProfile(p, 4, 5);
  EXPECT_FLOAT_EQ(wide[0], (6 * 0 + 3 + 6 + 9 + 9 * 2) / 11.0f);
}

TEST(Gradient, SmoothShadeButNotBands) {
  const int tw = 1400, h = 40;
  struct Case {
    const char* name;
    std::function<Px(int)> bg;
    bool want;
  };
  const Case cases[] = {
      {"dark to light blue",
       [](int x) {
         return Px{static_cast<uint8_t>(10 + x * 40 / tw), static_cast<uint8_t>(30 + x * 90 / tw),
                   static_cast<uint8_t>(100 + x * 140 / tw)};
       },
       true},
      {"hard bands",
       [](int x) {
         return x < tw / 2 ? Px{20, 20, 120} : Px{20, 120, 20};
       },
       false},
      {"plain", plain({40, 40, 40}), false},
      {"shade under 6 levels", [](int x) { return grey(100 + x * 5 / tw); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSet f = paintFrames(tw, h, 3, logoRow(350, 100, 80, h, c.bg));
    std::vector<float> p = smart::backgroundProfile(f);
    std::vector<float> s = smart::smoothProfile(p, tw, smart::profileRadius(tw));
    EXPECT_EQ(smart::isGradient(p, s, tw), c.want);
  }
}

TEST(ColumnStats, MeansDeviationsAndActivity) {
  // 100 frames: every second one sampled (40 of them); frame i is grey i in
  // its top half and grey i + 100 below. Column 1 is plain in all but the
  // last `busy` frames.
  for (int busy : {1, 6}) {
    SCOPED_TRACE(busy);
    FrameSet f = paintFrames(3, 4, 100, [busy](int i, int x, int y) {
      if (x == 1) return i >= 100 - busy && y == 0 ? grey(90) : grey(10);
      return grey(y < 2 ? i : i + 100);
    });
    smart::ColumnStats s = smart::columnStats(f);
    ASSERT_EQ(s.sampled, 40);
    ASSERT_EQ(s.means.size(), 120u);
    for (int k = 0; k < 40; ++k) {
      EXPECT_NEAR(s.means[k * 3], 2 * k + 50, 1e-3) << "sample " << k;
      EXPECT_NEAR(s.devs[k * 3], 50, 1e-2) << "sample " << k;
    }
    EXPECT_EQ(s.activity[0], 100);
    // The 95th percentile of 100 ranges sits at index 94: one busy frame is
    // ignored, six are not.
    EXPECT_EQ(s.activity[1], busy == 1 ? 0 : 80);
  }
}

// Pseudo-random in [-1, 1), fixed by x.
double jitter(int x) {
  uint32_t v = static_cast<uint32_t>(x) * 0x9E3779B1u + 0x7F4A7C15u;
  v = (v ^ (v >> 15)) * 0x2C1B3C6Du;
  v = (v ^ (v >> 12)) * 0x297A2D39u;
  v ^= v >> 15;
  return static_cast<double>(v % 20000) / 10000.0 - 1;
}

TEST(FindPeriod, PrefersTheFundamentalOverABetterMultiple) {
  // Logos every 400 columns, every second one a touch brighter, over noise:
  // 800 repeats best, but 400 is nearly as good and comes first.
  smart::ColumnStats s;
  s.tw = 2000;
  s.sampled = 1;
  s.devs.assign(2000, 0);
  for (int x = 0; x < 2000; ++x) {
    int dx = x % 400;
    double logo = dx < 100 ? 60 + dx * 37 % 90 : 0;
    s.means.push_back(static_cast<float>(logo + 0.1 * ((x / 400) % 2) + jitter(x)));
  }
  auto r = smart::findPeriod(s, 40, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->best, 800);
  EXPECT_EQ(r->period, 400);
}

TEST(MatchColumn, NoneRightOfTheCut) {
  // With a tiny spacing the candidates reach back to the cut itself, which
  // matches its own surroundings best.
  smart::ColumnStats s;
  s.tw = 100;
  s.sampled = 1;
  s.means.assign(100, 50);
  s.means[50] = 200;
  s.devs.assign(100, 0);
  std::vector<double> act(100, 0);
  auto m = smart::matchColumn(s, act, 50, 2);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "couldn't find a clean place to repeat the artwork");
}

// Regression: every candidate in a plain gap costs the same, and taking the
// first of them made the repeat a margin shorter than the period (380 for
// 400), so inserted copies of a logo were spaced unevenly.
TEST(MatchColumn, EqualCostsTakeTheOneNearestAPeriod) {
  smart::ColumnStats s;
  s.tw = 1000;
  s.sampled = 2;
  s.means.assign(2000, 50);
  s.devs.assign(2000, 0);
  std::vector<double> act(1000, 0);
  struct Case {
    int cut, o, want;
  };
  const Case cases[] = {
      {300, 400, 700}, {50, 40, 90}, {100, 920, 999}};  // the last is clipped at the tile's end
  for (const Case& c : cases) EXPECT_EQ(smart::matchColumn(s, act, c.cut, c.o).value(), c.want) << c.o;
}

TEST(FlatColumns, OnlyLongQuietRuns) {
  struct Case {
    const char* name;
    int h;
    int quiet;  // a run of quiet columns between busy ones
    bool flat;
  };
  const Case cases[] = {
      {"12 at height 40", 40, 12, true},
      {"11 at height 40", 40, 11, false},
      {"24 at height 80", 80, 24, true},
      {"23 at height 80", 80, 23, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> act(c.quiet + 4, 50);
    for (int x = 2; x < 2 + c.quiet; ++x) act[x] = 7.9;
    std::vector<bool> flat = smart::flatColumns(act, c.h);
    EXPECT_FALSE(flat[1]);
    EXPECT_EQ(flat[2], c.flat);
    EXPECT_EQ(flat[1 + c.quiet], c.flat);
    EXPECT_FALSE(flat[2 + c.quiet]);
  }
}

TEST(AnalyseFrames, FindsPeriodAndCutsInAGap) {
  struct Case {
    const char* name;
    int tw, h, period, first, width;
    std::function<Px(int)> bg;
    bool gradient;
  };
  const Case cases[] = {
      {"400 on plain", 2000, 40, 400, 150, 100, plain({20, 30, 40}), false},
      {"400 on a gradient", 2000, 40, 400, 150, 100,
       [](int x) {
         return Px{static_cast<uint8_t>(10 + x / 40), 40, static_cast<uint8_t>(100 + x / 20)};
       },
       true},
      {"300 at height 80", 1800, 80, 300, 20, 90, plain({200, 200, 200}), false},
      // The cut falls deep in a wide gap, so the columns around it tell no
      // candidate for the match apart but by the background.
      {"400 on plain, cut deep in a gap", 1600, 80, 400, 100, 80, plain({32, 64, 96}), false},
      {"400 on a gradient, cut deep in a gap", 1600, 80, 400, 100, 80,
       [](int x) {
         return Px{static_cast<uint8_t>(10 + x * 50 / 1600), static_cast<uint8_t>(30 + x * 70 / 1600),
                   static_cast<uint8_t>(80 + x * 90 / 1600)};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSet f = paintFrames(c.tw, c.h, 4, logoRow(c.period, c.first, c.width, c.h, c.bg));
    auto a = smart::analyseFrames(f, {c.tw * 3, c.h}, nullptr);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->period, c.period);
    EXPECT_EQ(a->segment, c.period);
    EXPECT_EQ(a->gradient, c.gradient);
    // The cut lies in a gap, at most one period left of the centre.
    EXPECT_GE(a->cut, c.tw / 2 - c.period);
    EXPECT_LE(a->cut, c.tw / 2);
    const int inLogo = ((a->cut - c.first) % c.period + c.period) % c.period;
    EXPECT_GE(inLogo, c.width) << "cut " << a->cut << " is inside a logo";
    EXPECT_TRUE(a->flat[a->cut]);
    EXPECT_FALSE(a->flat[c.first + c.width / 2]);
    EXPECT_EQ(a->smoothed.size(), static_cast<size_t>(c.tw) * 3);
  }
}

TEST(AnalyseFrames, RefusesWhatCannotBeExtended) {
  // Stripes of pseudo-random brightness with no spacing that repeats.
  auto noise = [](int, int x, int y) {
    uint32_t v = static_cast<uint32_t>(x) + 0x9E3779B9u;
    v = (v ^ (v >> 16)) * 0x85EBCA6Bu;
    v = (v ^ (v >> 13)) * 0xC2B2AE35u;
    v ^= v >> 16;
    int lum = static_cast<int>(v % 200);
    return grey(y < 20 ? lum : 255 - lum);
  };
  struct Case {
    const char* name;
    int tw, h;
    std::function<Px(int, int, int)> paint;
    const char* want;
  };
  const Case cases[] = {
      {"tile at most 4.5 x height", 360, 80, noise,
       "this video is too narrow to extend smartly: scaled to the screen's height it is 4.5 times as wide as "
       "it "
       "is high, and a repeating pattern needs more than 4.5 times; choose Whole tiles or Edge to edge "
       "instead, "
       "or use a wider version of the artwork"},
      {"tile just under 4.5 x height", 359, 80, noise,
       "this video is too narrow to extend smartly: scaled to the screen's height it is 4.4 times as wide as "
       "it "
       "is high, and a repeating pattern needs more than 4.5 times; choose Whole tiles or Edge to edge "
       "instead, "
       "or use a wider version of the artwork"},
      {"plain colour", 2000, 40,
       [](int, int, int) {
         return Px{0, 90, 200};
       },
       kNoRepeat},
      {"no repetition", 2000, 40, noise, kNoRepeat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSet f = paintFrames(c.tw, c.h, 2, c.paint);
    auto a = smart::analyseFrames(f, {c.tw * 2, c.h}, nullptr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, c.want);
  }
}

TEST(AnalyseFrames, DebugLineEvenWhenArtworkDoesNotRepeat) {
  struct Case {
    const char* name;
    std::function<Px(int, int, int)> paint;
    const char* pattern;
    bool ok;
  };
  const Case cases[] = {
      {"plain", [](int, int, int) { return grey(77); }, "period 120 err 0.00 typical 0.00 devE 0.00\n",
       false},
      {"logos", logoRow(400, 150, 100, 40, plain(grey(20))),
       "period 400 err 0.00 typical [0-9]+\\.[0-9][0-9] devE [0-9]+\\.[0-9][0-9]\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSet f = paintFrames(2000, 40, 2, c.paint);
    std::FILE* debug = std::tmpfile();
    ASSERT_NE(debug, nullptr);
    auto a = smart::analyseFrames(f, {4000, 40}, debug);
    EXPECT_EQ(static_cast<bool>(a), c.ok);
    EXPECT_THAT(drain(debug), FullyMatches(c.pattern));
    std::fclose(debug);
  }
  // The narrow check comes before the search, so nothing is written.
  FrameSet narrow = paintFrames(360, 80, 1, [](int, int x, int) { return grey(x % 256); });
  std::FILE* debug = std::tmpfile();
  ASSERT_NE(debug, nullptr);
  EXPECT_FALSE(smart::analyseFrames(narrow, {720, 80}, debug));
  EXPECT_EQ(drain(debug), "");
  std::fclose(debug);
}

TEST(PlanFrameArgs, ExactCommand) {
  EXPECT_THAT(smart::planFrameArgs("/v/a b.mp4", 1920, 80),
              testing::ElementsAre("-hide_banner", "-nostdin", "-v", "error", "-i", "/v/a b.mp4", "-vf",
                                   "fps=4,scale=1920:80:flags=bicubic+accurate_rnd+full_chroma_int+"
                                   "full_chroma_inp,format=rgb24",
                                   "-frames:v", "120", "-f", "rawvideo", "pipe:1"));
}

// Four logos 400 pixels apart on a plain 1600 x 80 band, stored losslessly.
std::string logoBoxes() {
  std::string boxes;
  for (int x = 100; x < 1600; x += 400) {
    boxes += fmt::format("drawbox=x={}:y=16:w=80:h=48:color=0xF0C020:t=fill,", x);
    boxes += fmt::format("drawbox=x={}:y=28:w=30:h=24:color=0x202080:t=fill,", x + 10);
  }
  boxes.pop_back();
  return boxes;
}

std::string logoClip() {
  return test::clip("smart-logos.mkv", {"-f", "lavfi", "-i", "color=c=0x204060:s=1600x80:r=25:d=2", "-vf",
                                        logoBoxes(), "-c:v", "ffv1", "-pix_fmt", "yuv444p"});
}

VideoInfo infoOf(const std::string& path, int w, int h) {
  VideoInfo v;
  v.path = path;
  v.width = w;
  v.height = h;
  return v;
}

// The same artwork as a sponsor's PNG banner: one picture, planned like the
// video of it.
TEST(PlanSmart, PlansAStillPicture) {
  std::string png = test::clip("smart-logos.png", {"-f", "lavfi", "-i", "color=c=0x204060:s=1600x80", "-vf",
                                                   logoBoxes(), "-frames:v", "1"});
  auto info = Probe(test::ffmpegPath(), png);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->still);
  auto still = smart::PlanSmart(test::ffmpegPath(), *info, {3200, 80});
  ASSERT_TRUE(still) << still.error().message;
  auto video = smart::PlanSmart(test::ffmpegPath(), infoOf(logoClip(), 1600, 80), {3200, 80});
  ASSERT_TRUE(video) << video.error().message;
  EXPECT_EQ(still->Describe(), video->Describe());
  EXPECT_EQ(still->m0, video->m0);
}

TEST(PlanSmart, PlansARealClip) {
  const std::string path = logoClip();
  // The cut falls deep in a gap, where every candidate for the match column
  // looks alike; the one a whole period on wins, so whole repeats fill the
  // width exactly.
  struct Case {
    Size out;
    int copies, residual;
    const char* describe;
  };
  const Case cases[] = {
      {{3200, 80}, 4, 0, "Smart extend: artwork repeats every 400px, 4 more repeats added in the middle"},
      // At height 40 the tile is 800 wide and the logos 200 apart.
      {{1200, 40}, 2, 0, "Smart extend: artwork repeats every 200px, 2 more repeats added in the middle"},
      {{3000, 80},
       3,
       200,
       "Smart extend: artwork repeats every 400px, 3 more repeats added in the middle, 200px extra spread "
       "across the gaps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.w);
    auto plan = smart::PlanSmart(test::ffmpegPath(), infoOf(path, 1600, 80), c.out);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->SrcW, 1600 * c.out.h / 80);
    EXPECT_EQ(plan->H, c.out.h);
    EXPECT_EQ(plan->OutW, c.out.w);
    EXPECT_EQ(plan->Copies, c.copies);
    EXPECT_EQ(plan->Residual, c.residual);
    EXPECT_FALSE(plan->Resampled);
    EXPECT_FALSE(plan->Gradient);
    EXPECT_EQ(plan->Describe(), c.describe);
    ASSERT_EQ(plan->m0.size(), static_cast<size_t>(c.out.w));
    EXPECT_EQ(plan->m0, plan->m1);
    EXPECT_EQ(plan->m0.front(), 0);
    EXPECT_EQ(plan->m0.back(), plan->SrcW - 1);
  }
}

TEST(PlanSmart, Failures) {
  auto missing = smart::PlanSmart(test::ffmpegPath(), infoOf("/nonexistent/clip.mp4", 1600, 80), {3200, 80});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "couldn't read the video");

  auto noFFmpeg = smart::PlanSmart("/nonexistent/ffmpeg", infoOf(logoClip(), 1600, 80), {3200, 80});
  ASSERT_FALSE(noFFmpeg);
  EXPECT_THAT(noFFmpeg.error().message, testing::HasSubstr("/nonexistent/ffmpeg"));
}

TEST(PlanSmart, DebugVariableWritesThePeriodLine) {
  const std::string path = logoClip();
  gb::platform::setEnv("VISTROPE_DEBUG", "1");
  testing::internal::CaptureStderr();
  auto plan = smart::PlanSmart(test::ffmpegPath(), infoOf(path, 1600, 80), {3200, 80});
  std::string err = testing::internal::GetCapturedStderr();
  gb::platform::unsetEnv("VISTROPE_DEBUG");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_THAT(err, FullyMatches("period 400 err [0-9.]+ typical [0-9.]+ devE [0-9.]+\n"));

  // Set but empty counts as unset.
  gb::platform::setEnv("VISTROPE_DEBUG", "");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(smart::PlanSmart(test::ffmpegPath(), infoOf(path, 1600, 80), {3200, 80}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  gb::platform::unsetEnv("VISTROPE_DEBUG");
}

#ifndef _WIN32
// The plan cache reads a source once per output height: the other widths of
// that height plan from the same frames, and get the plans they would get
// on their own. The ffmpeg it is given counts its runs, then runs ffmpeg.
TEST(PlanCacheFrames, WidthsOfOneHeightReadTheSourceOnce) {
  const std::string dir = test::tempDir("plan-frames");
  const std::string runs = dir + "/runs", counting = dir + "/ffmpeg";
  std::filesystem::remove(runs);
  std::ofstream(counting) << "#!/bin/sh\necho run >> '" << runs << "'\nexec '" << test::ffmpegPath()
                          << "' \"$@\"\n";
  std::filesystem::permissions(counting, std::filesystem::perms::owner_all);

  smart::PlanCache cache;
  const VideoInfo info = infoOf(logoClip(), 1600, 80);
  for (Size out : {Size{3200, 80}, Size{1200, 40}, Size{3000, 80}, Size{7168, 80}, Size{1000, 40}}) {
    SCOPED_TRACE(fmt::format("{} x {}", out.w, out.h));
    auto kept = cache.plan(counting, info, out);
    auto alone = smart::PlanSmart(test::ffmpegPath(), info, out);
    ASSERT_TRUE(kept && alone);
    EXPECT_EQ((*kept)->Describe(), alone->Describe());
    EXPECT_EQ((*kept)->m0, alone->m0);
    EXPECT_EQ((*kept)->gm, alone->gm);
  }
  std::ifstream in(runs);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 2);
}
#endif

}  // namespace
}  // namespace gb
