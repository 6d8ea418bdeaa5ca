// Smart extend through real jobs: requests through the API frame, real
// ffmpeg decodes and encodes of small generated artwork, and checks on the
// decoded output frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "common/clips.h"
#include "common/env.h"
#include "common/local_api.h"
#include "common/procs.h"
#include "jobs/api_fixture.h"
#include "jobs/cli_render.h"
#include "jobs/request.h"
#include "log/log.h"
#include "platform/system.h"
#include "preview/layout.h"
#include "preview/ribbon_frames.h"
#include "process/child.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

constexpr int kTile = 1600, kPeriod = 400, kLogoW = 80;
constexpr const char* kNoRepeat =
    "this video's artwork doesn't repeat across its width, so it can't be extended smartly";

// Identical logos kLogoW wide every kPeriod columns from x 100, rows 24-55
// (less than half the height, so the background shows in most rows),
// each with an inner box, drawn over `background`; lossless RGB.
std::string logoClip(const std::string& name, const std::string& background) {
  std::string vf = background;
  for (int x = 100; x < kTile; x += kPeriod) {
    vf += fmt::format(",drawbox=x={}:y=24:w={}:h=32:color=0xF0C020:t=fill", x, kLogoW);
    vf += fmt::format(",drawbox=x={}:y=32:w=30:h=16:color=0x202080:t=fill", x + 10);
  }
  return test::clip(name, {"-f", "lavfi", "-i", fmt::format("color=c=0x204060:s={}x80:r=25:d=2", kTile),
                           "-vf", vf, "-c:v", "ffv1", "-pix_fmt", "gbrp"});
}

std::string plainLogos() { return logoClip("smart-job-logos-v2.mkv", "format=gbrp"); }
// Dark blue on the left to light blue on the right, smoothly.
std::string gradientLogos() {
  return logoClip("smart-job-gradient-v2.mkv", "format=gbrp,geq=r='10+50*X/W':g='30+70*X/W':b='80+90*X/W'");
}

struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  float luma(int x, int y) const {
    const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
    return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  int at(int x, int y, int c) const { return px[(static_cast<size_t>(y) * w + x) * 3 + c]; }
};

// The first frame of a video file, decoded to RGB.
Frame firstFrame(const std::string& path, int w, int h) {
  auto r = runCapture(test::ffmpegPath(), {"-hide_banner", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                                           "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  Frame f{w, h, {}};
  if (r && r->out.size() == static_cast<size_t>(w) * h * 3) f.px.assign(r->out.begin(), r->out.end());
  return f;
}

// Runs of logo columns on row y: [start, end) where the luma is above the
// midpoint between background and logo.
std::vector<std::pair<int, int>> logoRuns(const Frame& f, int y) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < f.w;) {
    if (f.luma(x, y) < 120) {
      ++x;
      continue;
    }
    int e = x;
    while (e < f.w && f.luma(e, y) >= 120) ++e;
    runs.push_back({x, e});
    x = e;
  }
  return runs;
}

// A copy of `clip` in a folder of its own, named `as`.
std::string sourceIn(const std::string& name, const std::string& clip, const std::string& as = "promo.mkv") {
  std::string dst = test::tempDir(name) + "/" + as;
  fs::copy_file(clip, dst);
  return dst;
}

std::string flatClip() {
  return test::clip("smart-job-flat.mkv",
                    {"-f", "lavfi", "-i", "color=c=0x336699:s=1600x80:r=25:d=1", "-c:v", "ffv1"});
}

class SmartJobTest : public test::ApiJobTest {
 protected:
  // Runs one job and returns its finished status.
  Json runJob(const std::string& src, std::vector<Size> sizes, Json options) {
    Json sz = Json::array();
    for (Size s : sizes) sz.push_back({{"w", s.w}, {"h", s.h}});
    Json r = post("/api/start", {{"path", src}, {"sizes", sz}, {"options", options}});
    EXPECT_EQ(r, Json({{"ok", true}})) << r.dump();
    return waitFinished();
  }
};

// Every logo in `out` whole and as wide as in the source, its inner box in
// place, and the logos evenly spaced but for the gap columns added or taken
// out. With `sameColours` the logos also keep the source's colours (a
// gradient correction tints them a little, by design).
void expectWholeEvenLogos(const Frame& src, const Frame& out, int wantLogos, int residual,
                          bool sameColours = true) {
  ASSERT_FALSE(out.px.empty());
  auto srcRuns = logoRuns(src, 26);
  ASSERT_EQ(srcRuns.size(), 4u);
  auto runs = logoRuns(out, 26);
  ASSERT_EQ(static_cast<int>(runs.size()), wantLogos);
  for (auto [s, e] : runs) {
    EXPECT_NEAR(e - s, kLogoW, 1) << "logo at " << s;
    if (s + kLogoW > out.w) continue;
    // Across the inner box (columns 10-39 of the logo) the row is dark.
    int box = 0, boxAt = -1;
    for (int k = 0; k < kLogoW; ++k) {
      if (out.luma(s + k, 40) < 115) {
        box += 1;
        if (boxAt < 0) boxAt = k;
      }
    }
    EXPECT_NEAR(boxAt, 10, 1) << "logo at " << s;
    EXPECT_NEAR(box, 30, 1) << "logo at " << s;
    if (!sameColours) continue;
    double diff = 0;
    for (int k = 0; k < kLogoW; ++k) {
      diff += std::abs(out.luma(s + k, 40) - src.luma(srcRuns[0].first + k, 40));
    }
    EXPECT_LT(diff / kLogoW, 6) << "logo at " << s;
  }
  // The columns added or taken out are shared among the gaps, so no spacing
  // is off the period by more than one gap's share, and all are alike.
  const int gaps = static_cast<int>(runs.size()) + 1;
  const int share = (std::abs(residual) + gaps - 1) / gaps + 1;
  int lo = 1 << 30, hi = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    int d = runs[i].first - runs[i - 1].first;
    EXPECT_LE(std::abs(d - kPeriod), share)
        << "between logos at " << runs[i - 1].first << " and " << runs[i].first;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_LE(hi - lo, 2) << "spacings from " << lo << " to " << hi;
}

TEST_F(SmartJobTest, RepeatingLogosRebuiltToEachWidth) {
  struct Case {
    const char* name;
    Size size;
    int logos, residual;
    std::string note;
  };
  const Case cases[] = {
      {"wide ribbon",
       {13408, 80},
       34,
       -192,
       "Smart extend: artwork repeats every 400px, 30 more repeats added in the middle, gaps tightened by "
       "192px "
       "in total"},
      {"half ribbon",
       {7168, 80},
       18,
       -32,
       "Smart extend: artwork repeats every 400px, 14 more repeats added in the middle, gaps tightened by "
       "32px in "
       "total"},
      {"narrower than the tile",
       {1200, 80},
       3,
       0,
       "Smart extend: artwork repeats every 400px, 1 repeat taken out of the middle"},
  };
  for (const auto& [kind, clip] :
       {std::pair{"plain", plainLogos()}, std::pair{"gradient", gradientLogos()}}) {
    const std::string src = sourceIn(std::string("smart-job-") + kind, clip);
    const Frame source = firstFrame(src, kTile, 80);
    std::vector<Size> sizes;
    for (const Case& c : cases) sizes.push_back(c.size);
    Json s = runJob(src, sizes, {{"fit", "smart"}, {"duration", 1}});
    ASSERT_EQ(s["outputs"].size(), 3u) << s.dump();
    for (size_t i = 0; i < 3; ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      const Json& o = s["outputs"][i];
      ASSERT_EQ(o["status"], "done") << o.dump();
      EXPECT_EQ(o["mode"], "smart");
      const std::string gradientNote =
          std::string(kind) == "gradient" ? ", background gradient stretched to fit" : "";
      EXPECT_EQ(o["note"], c.note + gradientNote);
      const Frame out = firstFrame(o["path"], c.size.w, 80);
      expectWholeEvenLogos(source, out, c.logos, c.residual, std::string(kind) != "gradient");
      if (std::string(kind) != "gradient") continue;
      // Above the logos the background follows the source's, stretched
      // straight to the new width, with no seam: uncorrected, each join of
      // a repeat would jump by about 16 levels; the encoder's banding on so
      // gentle a slope stays within a few.
      for (int x = 0; x < c.size.w; ++x) {
        double sx = (kTile - 1.0) * x / (c.size.w - 1);
        int a = static_cast<int>(sx);
        double t = sx - a;
        for (int ch = 0; ch < 3; ++ch) {
          double want = (1 - t) * source.at(a, 6, ch) + t * source.at(std::min(a + 1, kTile - 1), 6, ch);
          ASSERT_NEAR(out.at(x, 6, ch), want, 4) << "column " << x << " channel " << ch;
        }
        if (x > 0) {
          ASSERT_LE(std::abs(out.luma(x, 6) - out.luma(x - 1, 6)), 5) << "column " << x;
        }
      }
    }
  }
}

TEST_F(SmartJobTest, NoPlanFallsBackToWholeTilesOrFails) {
  const std::string flat = flatClip();
  const std::string narrow =
      test::clip("smart-job-narrow.mkv", {"-f", "lavfi", "-i", "testsrc2=s=360x80:r=25:d=1", "-c:v", "ffv1"});
  struct Case {
    const char* name;
    std::string clip;
    Size size;
    const char* fit;
    std::string status, mode, note, error;
  };
  const Case cases[] = {
      {"flat colour, automatic",
       flat,
       {2400, 80},
       "auto",
       "done",
       "center",
       std::string("Smart extend wasn't possible (") + kNoRepeat + "), so whole tiles were used instead",
       ""},
      {"too narrow, automatic",
       narrow,
       {500, 80},
       "auto",
       "done",
       "center",
       "Smart extend wasn't possible (this video is too narrow to extend smartly: scaled to the screen's "
       "height "
       "it is 4.5 times as wide as it is high, and a repeating pattern needs more than 4.5 times; choose "
       "Whole "
       "tiles or Edge to edge instead, or use a wider version of the artwork), so whole tiles were used "
       "instead",
       ""},
      {"flat colour, smart chosen", flat, {2400, 80}, "smart", "error", "smart", "", kNoRepeat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = sourceIn("smart-job-fallback", c.clip);
    Json s = runJob(src, {c.size}, {{"fit", c.fit}});
    ASSERT_EQ(s["outputs"].size(), 1u);
    const Json& o = s["outputs"][0];
    EXPECT_EQ(o["status"], c.status) << o.dump();
    EXPECT_EQ(o["mode"], c.mode);
    EXPECT_EQ(o.value("note", ""), c.note);
    EXPECT_EQ(o.value("error", ""), c.error);
    EXPECT_EQ(fs::exists(o["path"].get<std::string>()), c.status == "done");
    if (c.status == "done") {
      EXPECT_FALSE(firstFrame(o["path"], c.size.w, c.size.h).px.empty());
    }
  }
}

TEST_F(SmartJobTest, APreviewThenAJobPlansOnce) {
  const std::string src = sourceIn("smart-job-once", plainLogos());
  int64_t before = activityLog().since(0).last;
  auto job = readJob(
      app.ffmpeg,
      Json({{"path", src}, {"sizes", {{{"w", 3200}, {"h", 80}}}}, {"options", {{"fit", "smart"}}}}).dump());
  ASSERT_TRUE(job) << job.error().message;
  auto items = previewItems(job->info, job->targets, app.smartPlans.lookup(app.ffmpeg, job->info));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(name(items[0].Mode), "smart");
  ASSERT_TRUE(items[0].plan);
  // The still of a smart ribbon is rebuilt with that plan: eight whole
  // logos a period apart across 3200 px.
  auto still = ribbonFrame(app.ffmpeg, job->info, 0.5, items[0]);
  ASSERT_TRUE(still) << still.error().message;
  const Frame source = firstFrame(src, kTile, 80);
  expectWholeEvenLogos(source, Frame{3200, 80, *still}, 8, 0);

  Json s = runJob(src, {{3200, 80}}, {{"fit", "smart"}, {"duration", 0.4}});
  EXPECT_EQ(s["outputs"][0]["status"], "done") << s.dump();
  int analysing = 0;
  for (const LogLine& l : activityLog().since(before).lines) {
    analysing += l.text.starts_with("Analysing the design for smart extend to 3200 × 80") ? 1 : 0;
  }
  EXPECT_EQ(analysing, 1);
}

TEST_F(SmartJobTest, CancelInTheFrameLoopLeavesNothing) {
  const std::string tmp = test::tempDir("smart-job-cancel-tmp");
  std::optional<test::ScopedTempFolder> temp(std::in_place, tmp);
  const std::string src = sourceIn("smart-job-cancel", plainLogos());
  const std::string dir = fs::path(src).parent_path().string();
  // Looped to two minutes, with timecode, so there is a sound file to clean up.
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 13408}, {"h", 80}}}},
                               {"options", {{"fit", "smart"}, {"duration", 120}, {"timecode", "all"}}}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  for (int i = 0; i < 600; ++i) {
    Json s = post("/api/status");
    if (s["outputs"][0]["status"] == "running" && s["outputs"][0]["progress"].get<double>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(post("/api/cancel"), Json({{"ok", true}}));
  Json s = waitFinished();
  temp.reset();
  ASSERT_EQ(s["outputs"].size(), 1u);
  EXPECT_EQ(s["outputs"][0]["status"], "error");
  EXPECT_EQ(s["outputs"][0]["error"], "cancelled");
  EXPECT_EQ(s["outputs"][0]["mode"], "smart");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"promo.mkv"});
  EXPECT_TRUE(fs::is_empty(tmp)) << "a timecode file was left in " << tmp;
  EXPECT_TRUE(test::childPids().empty());
}

// The command line plans without the cache and prints the plan, or why
// there is none and the whole tiles it makes instead.
TEST(SmartCommandLine, PlanLineOrFallback) {
  const std::string logos = sourceIn("smart-cli-logos", plainLogos());
  const std::string flat = sourceIn("smart-cli-flat", flatClip(), "flat.mkv");
  std::ostringstream out, err;
  const std::string ff = test::ffmpegPath();
  int st =
      runCLI(ff, ff, {"--size", "3200x80", "--fps", "25", "--length", "0.4", "--fit", "smart", logos, flat},
             out, err);
  EXPECT_EQ(st, 0) << err.str();
  std::vector<std::string> planLines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("  3200x80: ")) planLines.push_back(l);
  }
  const std::string logosOut = fs::path(logos).replace_filename("promo_3200x80.mp4").string();
  const std::string flatOut = fs::path(flat).replace_filename("flat_3200x80.mp4").string();
  EXPECT_EQ(
      planLines,
      (std::vector<std::string>{
          "  3200x80: Smart extend: artwork repeats every 400px, 4 more repeats added in the middle -> [" +
              logosOut + "]",
          std::string("  3200x80: smart extend not possible (") + kNoRepeat + "), using whole tiles",
          "  3200x80: 2 tiles of 1600px, gaps 0/0 -> [" + flatOut + "]"}));
  expectWholeEvenLogos(firstFrame(logos, kTile, 80), firstFrame(logosOut, 3200, 80), 8, 0);
  EXPECT_TRUE(fs::exists(flatOut));
}

// A link planted at the smart render's in-between name is replaced, not
// written through.
#ifndef _WIN32  // wine can't make symbolic links
TEST_F(SmartJobTest, LinkAtThePartialNameIsNotFollowed) {
  const std::string src = sourceIn("smart-job-link", plainLogos());
  const std::string dir = fs::path(src).parent_path().string();
  const std::string victim = test::tempDir("smart-job-link-victim") + "/precious.txt";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir + "/promo_3200x80.partial.mp4");
  Json s = runJob(src, {{3200, 80}}, {{"fit", "smart"}, {"duration", 0.4}});
  ASSERT_EQ(s["outputs"][0]["status"], "done") << s.dump();
  EXPECT_EQ(s["outputs"][0]["mode"], "smart");
  EXPECT_EQ(readFile(victim).value_or(""), "precious");
  EXPECT_EQ(fs::symlink_status(dir + "/promo_3200x80.mp4").type(), fs::file_type::regular);
}
#endif

}  // namespace
}  // namespace gb
