#include "smart/render.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "catalogue/builtin.h"
#include "common/clips.h"
#include "common/env.h"
#include "common/procs.h"
#include "log/log.h"
#include "output/encode.h"
#include "platform/system.h"
#include "process/child.h"
#include "smart/blend.h"
#include "smart/cache.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using smart::SmartPlan;

// A plan that takes whole source columns `cols`, with no blend and no
// gradient correction.
SmartPlan columnPlan(int srcW, int h, std::vector<int> cols) {
  SmartPlan p;
  p.SrcW = srcW;
  p.H = h;
  p.OutW = static_cast<int>(cols.size());
  p.m0 = cols;
  p.m1 = cols;
  p.fr.assign(cols.size(), 0);
  p.gm.assign(cols.size() * 3, 0);
  p.dg.assign(cols.size() * 3, 0);
  p.gsum.assign(cols.size(), 0);
  p.denW.assign(cols.size(), 1);
  p.denB.assign(cols.size(), 1);
  return p;
}

TEST(RenderSmartFrame, WholeColumnsAreExactCopies) {
  // Every byte value appears, so any rounding on the way would show.
  const int srcW = 16, h = 6;
  std::vector<uint8_t> src(srcW * h * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 % 256);
  // Repeats, jumps back and forth, a column taken twice, the edges.
  const std::vector<int> cols = {0, 1, 2, 3, 4, 2, 3, 4, 5, 15, 15, 9, 10, 11, 0, 14, 15};
  SmartPlan p = columnPlan(srcW, h, cols);
  std::vector<uint8_t> out(cols.size() * h * 3, 1);
  smart::renderSmartFrame(p, src, out);
  for (int y = 0; y < h; ++y) {
    for (size_t x = 0; x < cols.size(); ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(out[(y * cols.size() + x) * 3 + c], src[(y * srcW + cols[x]) * 3 + c])
            << "row " << y << " column " << x;
      }
    }
  }
}

TEST(RenderSmartFrame, BlendAndGradientCorrection) {
  // One output pixel built from source pixels p0 (column 0) and p1 (column 1).
  struct Case {
    const char* name;
    std::array<uint8_t, 3> p0, p1;
    float fr;
    bool gradient;
    std::array<float, 3> dg;
    std::array<uint8_t, 3> want;
  };
  // The mapped background is grey 100: gsum 300, 465 to white, 300 to black.
  const Case cases[] = {
      {"blend a quarter, rounded", {10, 0, 255}, {20, 255, 255}, 0.25f, false, {}, {13, 64, 255}},
      {"blend a half, half rounds up", {0, 1, 2}, {255, 2, 3}, 0.5f, false, {}, {128, 2, 3}},
      {"background gets the whole correction", {100, 100, 100}, {}, 0, true, {10, -20, 30}, {110, 80, 130}},
      {"white keeps its colour", {255, 255, 255}, {}, 0, true, {10, -20, 30}, {255, 255, 255}},
      {"black keeps its colour", {0, 0, 0}, {}, 0, true, {10, -20, 30}, {0, 0, 0}},
      {"60 % towards white keeps 40 %", {193, 193, 193}, {}, 0, true, {10, -20, 30}, {197, 185, 205}},
      {"clamped at both ends", {100, 100, 100}, {}, 0, true, {-200, 200, 0}, {0, 255, 100}},
  };
  for (const Case& c : cases) {
    SmartPlan p = columnPlan(2, 1, {0});
    p.m1 = {1};
    p.fr = {c.fr};
    p.Gradient = c.gradient;
    p.gm = {100, 100, 100};
    p.dg = {c.dg[0], c.dg[1], c.dg[2]};
    p.gsum = {300};
    p.denW = {1.0f / 465};
    p.denB = {1.0f / 300};
    std::vector<uint8_t> src = {c.p0[0], c.p0[1], c.p0[2], c.p1[0], c.p1[1], c.p1[2]};
    std::vector<uint8_t> out(3);
    smart::renderSmartFrame(p, src, out);
    EXPECT_EQ(out, std::vector<uint8_t>(c.want.begin(), c.want.end())) << c.name;
  }
}

// The per-pixel formula written out plainly, for comparison.
std::vector<uint8_t> referenceFrame(const SmartPlan& p, const std::vector<uint8_t>& src) {
  // NaN (infinity times 0 in the correction) becomes 0, as x86's truncation makes it.
  auto toByte = [](float v) {
    const float t = v + 0.5f;
    return std::isnan(t) ? uint8_t{0} : static_cast<uint8_t>(std::clamp(t, 0.0f, 255.0f));
  };
  std::vector<uint8_t> out(static_cast<size_t>(p.OutW) * p.H * 3);
  for (int y = 0; y < p.H; ++y) {
    for (int x = 0; x < p.OutW; ++x) {
      const uint8_t* p0 = &src[(static_cast<size_t>(y) * p.SrcW + p.m0[x]) * 3];
      const uint8_t* p1 = &src[(static_cast<size_t>(y) * p.SrcW + p.m1[x]) * 3];
      const float f = p.fr[x];
      float v[3];
      for (int c = 0; c < 3; ++c) v[c] = static_cast<float>(p1[c]) * f + static_cast<float>(p0[c]) * (1 - f);
      if (p.Gradient) {
        float a = (v[0] + v[1]) + v[2] - p.gsum[x];
        if (a >= 0) {
          a = a * p.denW[x];
        } else {
          a = -a * p.denB[x];
        }
        const float k = 1 - std::min(a, 1.0f);
        for (int c = 0; c < 3; ++c) v[c] += p.dg[static_cast<size_t>(x) * 3 + c] * k;
      }
      for (int c = 0; c < 3; ++c) out[(static_cast<size_t>(y) * p.OutW + x) * 3 + c] = toByte(v[c]);
    }
  }
  return out;
}

TEST(RenderSmartFrame, MatchesTheFormulaOnRandomPlans) {
  // kResized stretches the source to the output width; kArranged first
  // repeats a stretch of it, as arrange() does, so the map jumps back.
  enum Map { kRandom, kResized, kArranged, kRuns };
  enum Values {
    kPlain,
    kNearWhite,  // pixels of 254 and 255 on a background just below
    kExtreme,    // some weights, corrections and denominators far out of range
  };
  struct Case {
    const char* name;
    int srcW, h, outW;
    Map map;
    Values values = kPlain;
  };
  // Widths around powers of two and odd ones, a single row and a single
  // source column; the frames are exactly as large as they must be. Each
  // path runs every case. The AVX-512 path needs rows of 22 pixels and takes
  // groups of 16 output pixels whose source columns fit two windows of 21;
  // the AVX2 path rows of 6, quads whose columns fit two windows of 5. Both
  // leave other groups, and values out of range, to the generic path.
  const Case cases[] = {
      {"one pixel", 1, 1, 1, kRandom},
      {"any columns", 7, 3, 37, kRandom},
      {"wide, random", 40, 2, 2100, kRandom},  // two windows of 21 always suffice
      {"random, too wide for two windows", 500, 2, 300, kRandom},
      {"resized", 300, 3, 1025, kResized},
      {"resized, shrunk", 900, 2, 1024, kResized},
      {"resized, skipping columns", 1100, 2, 1000, kResized},
      {"resized, one or two windows", 700, 2, 540, kResized},  // 16 pixels span 20 or 21 columns
      {"repeats, resized", 120, 3, 1000, kArranged},
      {"one row", 200, 1, 777, kArranged},
      {"whole runs and blends", 64, 3, 1023, kRuns},
      {"one source column", 1, 4, 300, kRuns},
      // Where the correction turns on the last bits of the channel sum.
      {"near white", 50, 8, 1500, kRandom, kNearWhite},
      {"values out of range", 100, 2, 600, kArranged, kExtreme},
  };
  std::mt19937 rng(20261216);
  auto uniform = [&rng](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  auto below = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Blend weights with the edges well represented.
  auto weight = [&] {
    const float edges[] = {0, 1e-7f, 0.5f, std::nextafter(1.0f, 0.0f), std::nextafter(0.0f, 1.0f)};
    return below(3) == 0 ? edges[below(5)] : uniform(0, 1);
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 12; ++round) {
      SmartPlan p = columnPlan(c.srcW, c.h, std::vector<int>(c.outW, 0));
      p.Gradient = round % 2 == 1;
      // The column list that kResized and kArranged resample.
      std::vector<int> list;
      for (int x = 0; x < c.srcW; ++x) {
        list.push_back(x);
        if (c.map == kArranged && x == c.srcW / 2) {
          for (int k = 0; k < 2 + round % 3; ++k) {
            for (int r = c.srcW / 5; r <= x; ++r) list.push_back(r);
          }
        }
      }
      const double step = static_cast<double>(list.size() - 1) / std::max(1, c.outW - 1);
      for (int x = 0; x < c.outW; ++x) {
        if (c.map == kRandom) {
          p.m0[x] = below(c.srcW);
          p.m1[x] = below(c.srcW);
          p.fr[x] = weight();
        } else if (c.map == kResized || c.map == kArranged) {
          const double pos = step * x;
          const auto i = static_cast<size_t>(pos);
          p.m0[x] = list[i];
          p.m1[x] = list[std::min(i + 1, list.size() - 1)];
          p.fr[x] = static_cast<float>(pos - static_cast<double>(i));
        } else {
          // Stretches of whole, following columns of any length, some
          // jumping elsewhere, between blended stretches.
          const bool whole = (x / (1 + x % 23)) % 3 != 0;
          p.m0[x] = whole && x > 0 && below(9) != 0 ? std::min(p.m0[x - 1] + 1, c.srcW - 1) : below(c.srcW);
          p.m1[x] = below(c.srcW);
          p.fr[x] = whole ? 0 : weight();
        }
        float sum = 0;
        for (int k = 0; k < 3; ++k) {
          p.gm[x * 3 + k] = c.values == kNearWhite ? uniform(254.6f, 255) : uniform(0, 255);
          p.dg[x * 3 + k] = c.values == kNearWhite ? uniform(-400, -200)
                            : below(4) == 0        ? (below(2) ? -400.0f : 400.0f)
                                                   : uniform(-120, 120);
          sum += p.gm[x * 3 + k];
        }
        p.gsum[x] = sum;
        p.denW[x] = 1 / std::max(1.0f, 765 - sum);
        p.denB[x] = 1 / std::max(1.0f, sum);
        if (c.values == kExtreme && below(8) == 0) {
          // One kind a round, with the gradient and without.
          const float inf = std::numeric_limits<float>::infinity();
          switch (round / 2 % 6) {
            case 0:
              p.fr[x] = below(2) ? 3e9f : -3e9f;
              break;
            case 1:
              p.dg[x * 3 + below(3)] = below(2) ? 1e12f : -1e12f;
              break;
            case 2:  // with a denominator of 0, inf times 0 makes NaN
              p.gsum[x] = below(2) ? inf : -inf;
              if (below(2) == 0) (below(2) ? p.denW : p.denB)[x] = 0;
              break;
            case 3:
              (below(2) ? p.denW : p.denB)[x] = 0;
              break;
            case 4:
              (below(2) ? p.denW : p.denB)[x] = 1e30f;
              break;
            default:
              (below(2) ? p.denW : p.denB)[x] = -1;
              break;
          }
        }
      }
      std::vector<uint8_t> src(static_cast<size_t>(c.srcW) * c.h * 3);
      for (uint8_t& b : src)
        b = below(3) == 0 ? static_cast<uint8_t>(below(2) * 255) : static_cast<uint8_t>(below(256));
      const std::vector<uint8_t> want = referenceFrame(p, src);
      const char* pathNames[] = {"generic", "AVX2", "AVX-512"};
      for (smart::blend::Path path : smart::blend::kPaths) {
        if (!smart::blend::available(path)) continue;
        const std::string where =
            fmt::format("{}, round {}, {} path", c.name, round, pathNames[static_cast<int>(path)]);
        // Guard bytes after the frame show a write past its end.
        std::vector<uint8_t> out(static_cast<size_t>(c.outW) * c.h * 3 + 16, 0xab);
        smart::blend::renderWith(path, p, src, std::span(out).first(out.size() - 16));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << where;
        ASSERT_EQ(std::count(out.end() - 16, out.end(), 0xab), 16) << where;
      }
    }
  }
}

VideoInfo sourceInfo(double fps, double duration, bool audio = true) {
  VideoInfo v;
  v.path = "/clips/logos.mov";
  v.width = 1600;
  v.height = 80;
  v.fps = fps;
  v.duration = duration;
  v.hasAudio = audio;
  return v;
}

TEST(EncodeSmartArgs, Decoder) {
  SmartPlan p = columnPlan(1600, 80, {0});
  const std::string vf =
      "scale=1600:80:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24";
  struct Case {
    const char* name;
    double srcFPS, jobFPS, length;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a job length loops and cuts",
       25,
       0,
       12.5,
       {"-hide_banner", "-nostdin", "-v", "error", "-stream_loop", "-1", "-i", "/clips/logos.mov", "-t",
        "12.500", "-an", "-vf", "fps=25," + vf, "-f", "rawvideo", "pipe:1"}},
      {"no length, the job's rate",
       25,
       29.97,
       0,
       {"-hide_banner", "-nostdin", "-v", "error", "-i", "/clips/logos.mov", "-an", "-vf",
        "fps=30000/1001," + vf, "-f", "rawvideo", "pipe:1"}},
      {"no rate anywhere: 30",
       0,
       0,
       0,
       {"-hide_banner", "-nostdin", "-v", "error", "-i", "/clips/logos.mov", "-an", "-vf", "fps=30," + vf,
        "-f", "rawvideo", "pipe:1"}},
  };
  for (const Case& c : cases) {
    Options o{.FPS = c.jobFPS, .Duration = c.length};
    EXPECT_EQ(smart::smartDecodeArgs(sourceInfo(c.srcFPS, 10), p, effectiveFPS(o, c.srcFPS), o), c.want)
        << c.name;
  }
}

TEST(EncodeSmartArgs, EncoderWritesBothFilesFromThePipe) {
  SmartPlan p = columnPlan(1600, 80, std::vector<int>(3200, 0));
  Options o{.Duration = 4, .BitrateMbps = 8, .Format = FileFormat::Both};
  auto audio = prepareAudio(sourceInfo(25, 10), 2, 25, o);
  ASSERT_TRUE(audio);
  std::vector<std::string> a = smart::smartEncodeArgs(p, 25, *audio, o, {"/o/a.mp4", "/o/a_HAP.mov"});
  const std::vector<std::string> head = {"-hide_banner",
                                         "-nostdin",
                                         "-y",
                                         "-v",
                                         "error",
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "rgb24",
                                         "-s",
                                         "3200x80",
                                         "-r",
                                         "25",
                                         "-i",
                                         "pipe:0",
                                         "-stream_loop",
                                         "-1",
                                         "-i",
                                         "/clips/logos.mov"};
  ASSERT_GT(a.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + head.size()), head);
  std::vector<std::string> h264 = outputArgs(
      "h264", "/o/a.mp4", "0:v", "1:a:0", 25,
      "scale=out_color_matrix=bt601:out_range=tv:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,"
      "format=yuv420p",
      o);
  std::vector<std::string> hap = outputArgs("hap", "/o/a_HAP.mov", "0:v", "1:a:0", 25, "format=rgba", o);
  std::vector<std::string> want = head;
  want.insert(want.end(), h264.begin(), h264.end());
  want.insert(want.end(), hap.begin(), hap.end());
  EXPECT_EQ(a, want);

  // With timecode the sound graph comes before the outputs, each output
  // taking its own branch of it.
  Options tc = o;
  tc.TC = true;
  auto withTC = prepareAudio(sourceInfo(25, 10), 2, 25, tc);
  ASSERT_TRUE(withTC);
  std::vector<std::string> b = smart::smartEncodeArgs(p, 25, *withTC, tc, {"/o/a.mp4", "/o/a_HAP.mov"});
  auto graph = std::find(b.begin(), b.end(), "-filter_complex");
  ASSERT_NE(graph, b.end());
  EXPECT_EQ(*(graph + 1), withTC->graph);
  EXPECT_EQ(std::count(b.begin(), b.end(), "[aud0]"), 1);
  EXPECT_EQ(std::count(b.begin(), b.end(), "[aud1]"), 1);
}

// A private temporary folder for the timecode file, so a file left behind
// can be seen.
class EncodeSmartRun : public ::testing::Test {
 protected:
  bool tmpEmpty() const { return fs::is_empty(tmp); }

  std::string tmp = test::tempDir("smart-encode-tmp");
  test::ScopedTempFolder temp_{tmp};
};

TEST_F(EncodeSmartRun, CancelInTheFrameLoopEndsEverything) {
  const std::string src =
      test::clip("smart-long-320x80.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=120", "-f", "lavfi",
                                           "-i", "sine=d=120", "-c:v", "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  VideoInfo info = sourceInfo(25, 120);
  info.path = src;
  info.width = 320;
  std::vector<int> cols(1280);
  for (int x = 0; x < 1280; ++x) cols[x] = x % 320;
  SmartPlan plan = columnPlan(320, 80, cols);
  const std::string out = test::tempDir("smart-cancel") + "/out.mp4";

  std::stop_source stop;
  double last = 0;
  auto progress = [&](double x) {
    last = x;
    stop.request_stop();  // the first report comes from inside the frame loop
  };
  Options o{.FPS = 25, .Format = FileFormat::MP4, .Timecode = TimecodeFor::All, .TC = true};
  Status st = smart::EncodeSmart(stop.get_token(), test::ffmpegPath(), info, plan, progress, o, {out, ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cancelled");
  EXPECT_GT(last, 0);
  EXPECT_LT(last, 0.5);
  EXPECT_TRUE(test::childPids().empty());
  EXPECT_TRUE(tmpEmpty()) << "the timecode file was left in " << tmp;
}

TEST_F(EncodeSmartRun, FailuresSayWhichSide) {
  const std::string src = test::clip(
      "smart-short-320x80.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  VideoInfo info = sourceInfo(25, 1, false);
  info.path = src;
  info.width = 320;
  SmartPlan plan = columnPlan(320, 80, std::vector<int>(640, 5));
  const std::string dir = test::tempDir("smart-failures");
  Options o{.Format = FileFormat::MP4, .TC = true};

  // An odd picture height, which the H.264 encoder refuses.
  SmartPlan odd = columnPlan(320, 81, std::vector<int>(640, 5));
  Status enc = smart::EncodeSmart({}, test::ffmpegPath(), info, odd, nullptr, o, {dir + "/odd.mp4", ""});
  ASSERT_FALSE(enc);
  EXPECT_THAT(enc.error().message, testing::StartsWith("encoding failed: "));
  EXPECT_THAT(enc.error().message, testing::HasSubstr("divisible by 2"));

  VideoInfo missing = info;
  missing.path = dir + "/missing.mp4";
  Status dec = smart::EncodeSmart({}, test::ffmpegPath(), missing, plan, nullptr, o, {dir + "/a.mp4", ""});
  ASSERT_FALSE(dec);
  EXPECT_THAT(dec.error().message, testing::StartsWith("decoding failed: "));
  EXPECT_THAT(dec.error().message, testing::HasSubstr("missing.mp4"));

  Status noFFmpeg = smart::EncodeSmart({}, dir + "/no-ffmpeg", info, plan, nullptr, o, {dir + "/b.mp4", ""});
  ASSERT_FALSE(noFFmpeg);
  EXPECT_THAT(noFFmpeg.error().message, testing::HasSubstr("no-ffmpeg"));
  EXPECT_TRUE(test::childPids().empty());
  EXPECT_TRUE(tmpEmpty());
}

// A 320 x 80 picture file.
VideoInfo stillSource() {
  VideoInfo info = sourceInfo(25, 0.04, false);
  info.path = test::clip("smart-still.png",
                         {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=1", "-frames:v", "1", "-update", "1"});
  info.width = 320;
  info.still = true;
  return info;
}

// Output columns that repeat the source's `srcW` columns.
std::vector<int> repeatedColumns(int outW, int srcW) {
  std::vector<int> cols(outW);
  for (int x = 0; x < outW; ++x) cols[x] = x % srcW;
  return cols;
}

#ifndef _WIN32  // kills by signal
// A killed encoder once left the decoder to decode the whole source before
// the failure was reported, a killed decoder left the encoder to write the
// job's silent sound to its full length, and a killed side ended its
// message with nothing after the colon. The still picture asked for at
// great length gives runs that would go on for hours if not stopped.
TEST_F(EncodeSmartRun, KilledSideIsNamedAndTheOtherStops) {
  VideoInfo info = stillSource();
  std::vector<int> cols = repeatedColumns(640, 320);
  const std::string dir = test::tempDir("smart-killed");
  struct Case {
    std::string name, victim;
    double length;
    std::string want;
  } cases[] = {
      {"encoder", "pipe:0", 1e6, "encoding failed: killed by signal 9 (Killed)"},
      {"decoder", "pipe:1", 1e6, "decoding failed: killed by signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> killed = false;
    auto progress = [&](double) {
      if (killed.exchange(true)) return;
      for (int pid : test::childPidsWith(c.victim)) ::kill(pid, SIGKILL);
    };
    Status st = smart::EncodeSmart({}, test::ffmpegPath(), info, columnPlan(320, 80, cols), progress,
                                   Options{.FPS = 25, .Duration = c.length, .Format = FileFormat::MP4},
                                   {dir + "/" + c.name + ".mp4", ""});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
    EXPECT_TRUE(test::childPids().empty()) << c.name;
  }
  EXPECT_TRUE(tmpEmpty());
}
#endif

// Regression: with sound shorter than the picture the encoder's "-shortest"
// ends the files early and stops reading frames; the broken pipe that the
// frame loop then meets was reported as the encode's failure.
TEST_F(EncodeSmartRun, SoundShorterThanThePictureIsNoFailure) {
  const std::string src = test::clip("smart-short-sound.mp4",
                                     {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=6", "-f", "lavfi", "-i",
                                      "sine=d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  VideoInfo info = sourceInfo(25, 6);
  info.path = src;
  info.width = 320;
  std::vector<int> cols(2560);
  for (int x = 0; x < 2560; ++x) cols[x] = x % 320;
  const std::string out = test::tempDir("smart-short-sound") + "/out.mp4";
  double last = 0;
  Status st = smart::EncodeSmart({}, test::ffmpegPath(), info, columnPlan(320, 80, cols),
                                 [&](double x) { last = x; }, Options{.Format = FileFormat::MP4}, {out, ""});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(fs::exists(out));
}

// The frame loop hands frames to the encoder from two buffers in turn: every
// source frame must reach the file once and in order, and a job longer than
// the source repeats it whole, each loop from its first frame (ffmpeg's own
// looping once lost or doubled frames at the seams). A bar moves 6 columns a
// frame; the output holds the source twice side by side.
TEST_F(EncodeSmartRun, EveryFrameArrivesOnceInOrder) {
  const std::string bar =
      "color=c=black:s=320x80:r=25:d=2[bg];color=c=white:s=6x80:r=25[bar];"
      "[bg][bar]overlay=x=t*150:shortest=1[out0]";
  const std::string src = test::clip(
      "smart-bar-6px.mp4", {"-f", "lavfi", "-i", bar, "-c:v", "libx264", "-crf", "0", "-pix_fmt", "yuv420p"});
  VideoInfo info = sourceInfo(25, 2, false);
  info.path = src;
  info.width = 320;
  std::vector<int> cols(640);
  for (int x = 0; x < 640; ++x) cols[x] = x % 320;
  struct Case {
    double length;
    int frames;
  } cases[] = {{0, 50}, {5, 125}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string out = test::tempDir("smart-moving-bar") + "/out.mp4";
    Status st =
        smart::EncodeSmart({}, test::ffmpegPath(), info, columnPlan(320, 80, cols), nullptr,
                           Options{.FPS = 25, .Duration = c.length, .Format = FileFormat::MP4}, {out, ""});
    ASSERT_TRUE(st) << st.error().message;

    auto decoder = Child::start(test::ffmpegPath(),
                                {"-v", "error", "-i", out, "-vf", "format=gray", "-f", "rawvideo", "pipe:1"},
                                {.pipeStdout = true});
    ASSERT_TRUE(decoder);
    std::vector<char> frame(640 * 80);
    int n = 0;
    for (;; ++n) {
      auto got = readFull(decoder->stdoutFd(), frame);
      if (!got || *got < frame.size()) break;
      // The brightest column of the middle row, in each half.
      const auto* row = reinterpret_cast<const uint8_t*>(frame.data()) + 40 * 640;
      for (int half : {0, 320}) {
        const int at = static_cast<int>(std::max_element(row + half, row + half + 320) - (row + half));
        ASSERT_NEAR(at, (n % 50) * 6 + 2, 3) << "frame " << n << ", half at " << half;
      }
    }
    decoder->wait();
    EXPECT_EQ(n, c.frames);
    EXPECT_TRUE(tmpEmpty());
  }
}

// A still picture (a sponsor's banner) is a video of any length here too:
// the rate filter alone made no frame of it.
TEST_F(EncodeSmartRun, StillPictureRendersToTheAskedLength) {
  VideoInfo info = stillSource();
  std::vector<int> cols = repeatedColumns(640, 320);
  const std::string out = test::tempDir("smart-still") + "/out.mp4";
  Status st = smart::EncodeSmart({}, test::ffmpegPath(), info, columnPlan(320, 80, cols), nullptr,
                                 Options{.FPS = 25, .Duration = 1.2, .Format = FileFormat::MP4}, {out, ""});
  ASSERT_TRUE(st) << st.error().message;
  auto decoder = Child::start(test::ffmpegPath(), {"-v", "error", "-i", out, "-f", "rawvideo", "pipe:1"},
                              {.pipeStdout = true});
  ASSERT_TRUE(decoder);
  std::vector<char> frame(640 * 80 * 3 / 2);
  int n = 0;
  while (true) {
    auto got = readFull(decoder->stdoutFd(), frame);
    if (!got || *got < frame.size()) break;
    ++n;
  }
  decoder->wait();
  EXPECT_EQ(n, 30);
  EXPECT_TRUE(tmpEmpty());
}

// The cache with a planner that counts its calls.
class PlanCacheTest : public ::testing::Test {
 protected:
  PlanCacheTest()
      : cache([this](const std::string& ffmpeg, const VideoInfo&, Size out) {
          ++calls;
          EXPECT_EQ(ffmpeg, "/usr/bin/ffmpeg");
          return fakePlan(out);
        }) {
    dir = test::tempDir("smart-cache");
    info.path = dir + "/promo.mp4";
    std::ofstream(info.path) << "first";
  }

  // A 90 px high output fails; any other gets a plan of its size.
  static Result<SmartPlan> fakePlan(Size out) {
    if (out.h == 90) return fail("this video is too narrow to extend smartly");
    SmartPlan p;
    p.OutW = out.w;
    p.H = out.h;
    p.Period = 400;
    return p;
  }

  // The log lines since `from`, as "kind text".
  static std::vector<std::string> logSince(int64_t from) {
    std::vector<std::string> out;
    for (const LogLine& l : activityLog().since(from).lines) out.push_back(l.kind + " " + l.text);
    return out;
  }

  std::atomic<int> calls = 0;
  smart::PlanCache cache;
  std::string dir;
  VideoInfo info;
};

TEST_F(PlanCacheTest, PlansOncePerSourceAndSize) {
  int64_t before = activityLog().since(0).last;
  auto a = cache.plan("/usr/bin/ffmpeg", info, {3200, 80});
  ASSERT_TRUE(a);
  EXPECT_EQ(logSince(before),
            (std::vector<std::string>{"step Analysing the design for smart extend to 3200 × 80…",
                                      "info 3200 × 80: Smart extend: artwork repeats every 400px"}));
  before = activityLog().since(0).last;
  auto b = cache.lookup("/usr/bin/ffmpeg", info)({3200, 80});
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);  // the very same plan
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logSince(before).empty());

  EXPECT_TRUE(cache.plan("/usr/bin/ffmpeg", info, {7168, 80}));  // another size
  EXPECT_EQ(calls, 2);

  // A new modification time, then a new size under the same name.
  ::utimbuf t{1000, 1000};
  ASSERT_EQ(::utime(info.path.c_str(), &t), 0);
  EXPECT_TRUE(cache.plan("/usr/bin/ffmpeg", info, {3200, 80}));
  EXPECT_EQ(calls, 3);
  std::ofstream(info.path, std::ios::app) << "longer";
  ASSERT_EQ(::utime(info.path.c_str(), &t), 0);
  auto c = cache.plan("/usr/bin/ffmpeg", info, {3200, 80});
  EXPECT_EQ(calls, 4);
  EXPECT_NE(*a, *c);
}

TEST_F(PlanCacheTest, AFailureIsLoggedOnce) {
  int64_t before = activityLog().since(0).last;
  for (int i = 0; i < 3; ++i) {
    auto r = cache.plan("/usr/bin/ffmpeg", info, {1920, 90});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "this video is too narrow to extend smartly");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(
      logSince(before),
      (std::vector<std::string>{
          "step Analysing the design for smart extend to 1920 × 90…",
          "warn Smart extend to 1920 × 90 isn't possible: this video is too narrow to extend smartly"}));
}

// A page showing the whole catalogue asks for every distinct size in turn;
// none of them may push out another.
TEST_F(PlanCacheTest, HoldsEveryCatalogueSizeThenStartsAfresh) {
  VideoInfo missing;
  missing.path = dir + "/not-there.mp4";  // unreadable status: mod and size 0
  std::set<std::pair<int, int>> sizes;
  for (const Screen& s : builtinScreens()) sizes.insert({s.W, s.H});
  ASSERT_LE(sizes.size(), smart::PlanCache::kMaxEntries);
  for (int round = 0; round < 2; ++round) {
    for (auto [w, h] : sizes) ASSERT_EQ(cache.plan("/usr/bin/ffmpeg", missing, {w, h}).has_value(), h != 90);
  }
  EXPECT_EQ(calls, static_cast<int>(sizes.size()));

  // Filled to its bound, the next new size starts afresh.
  for (int i = 1; cache.size() < smart::PlanCache::kMaxEntries; ++i)
    cache.plan("/usr/bin/ffmpeg", missing, {i * 2, 80});
  const int before = calls;
  EXPECT_TRUE(cache.plan("/usr/bin/ffmpeg", missing, {99999, 80}));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.plan("/usr/bin/ffmpeg", missing, {2, 80}));
  EXPECT_EQ(calls, before + 2);
}

// The job and a preview asking for the same plan at once: the second asker
// waits for the planning under way, which runs once, and gets its outcome,
// a failure as well as a plan.
TEST_F(PlanCacheTest, ASecondAskerWaitsForThePlanBeingMade) {
  for (Size out : {Size{3200, 80}, Size{1920, 90}}) {
    SCOPED_TRACE(fmt::format("{} x {}", out.w, out.h));
    std::atomic<int> runs = 0;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    smart::PlanCache slow([&](const std::string&, const VideoInfo&, Size o) {
      if (++runs == 1) entered.set_value();
      released.wait();
      return fakePlan(o);
    });
    Result<smart::PlanRef> first, second;
    std::thread maker([&] { first = slow.plan("/usr/bin/ffmpeg", info, out); });
    entered.get_future().wait();
    std::thread joiner([&] { second = slow.plan("/usr/bin/ffmpeg", info, out); });
    while (slow.waiting() == 0 && runs == 1) std::this_thread::yield();  // a second run fails below
    release.set_value();
    maker.join();
    joiner.join();
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(first.has_value(), second.has_value());
    if (first) {
      EXPECT_EQ(*first, *second);  // the very same plan
    } else {
      EXPECT_EQ(second.error().message, "this video is too narrow to extend smartly");
    }
    EXPECT_EQ(slow.waiting(), 0u);
  }
}

}  // namespace
}  // namespace gb
