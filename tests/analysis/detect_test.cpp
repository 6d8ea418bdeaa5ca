// Loading decodes the source once for both detections; what each detection
// sees must be exactly what its own run would have decoded.
#include "analysis/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "common/clips.h"
#include "process/child.h"
#include "util/files.h"

namespace gb {
namespace {

using test::clip;
using test::ffmpegPath;

// Runs ffmpeg with `args` after replacing the pipe outputs by files of `dir`
// and returns the files' contents, stdout's first.
std::vector<std::string> outputsOf(std::vector<std::string> args, const std::string& dir) {
  std::vector<std::string> files;
  for (const char* pipe : {"pipe:1", "pipe:3"}) {
    auto it = std::find(args.begin(), args.end(), pipe);
    if (it == args.end()) continue;
    *it = dir + "/" + pipe + ".raw";
    files.push_back(*it);
  }
  args.insert(args.begin(), "-y");
  auto r = runCapture(ffmpegPath(), args);
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message);
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto text = readFile(f);
    out.push_back(text ? *text : "");
  }
  return out;
}

struct ClipCase {
  const char* name;
  std::vector<std::string> args;
};

// Clips that reach each limit of the two detections: the 60 analysis frames
// of the background, the first minute of the scroll, the frame step at
// 29.97 fps, an odd width, a source shorter than half a second, sound and a
// cover picture beside the video.
const ClipCase kClips[] = {
    {"both-scroll-left.mkv",
     {"-f", "lavfi", "-i", "nullsrc=s=1920x24:r=25", "-vf",
      "format=gray,geq=lum='mod(floor(abs(sin((X+floor(8*N/5))*0.7))*9973),180)+20'", "-frames:v", "75",
      "-c:v", "ffv1"}},
    {"both-long-70s.mkv",
     {"-f", "lavfi", "-i", "testsrc2=s=96x16:r=25:d=70", "-vf", "crop=64:16:x='mod(n,32)':y=0", "-c:v",
      "ffv1"}},
    {"both-ntsc-odd-width.mp4",
     {"-f", "lavfi", "-i", "testsrc2=s=333x50:r=30000/1001:d=3", "-c:v", "libx264", "-pix_fmt", "yuv444p"}},
    {"both-short.mp4", {"-f", "lavfi", "-i", "color=c=0x2050B0:s=320x96:d=0.4:r=25", "-pix_fmt", "yuv420p"}},
    {"both-sound-and-cover.mp4",
     {"-f",
      "lavfi",
      "-i",
      "color=c=red:s=64x64:d=0.04",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=s=320x48:r=25:d=2",
      "-f",
      "lavfi",
      "-i",
      "sine=d=2",
      "-map",
      "0:v",
      "-map",
      "1:v",
      "-map",
      "2:a",
      "-c:v:0",
      "png",
      "-disposition:v:0",
      "attached_pic",
      "-c:v:1",
      "libx264",
      "-pix_fmt",
      "yuv420p",
      "-c:a",
      "aac"}},
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class DetectBothTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(DetectBothTest, SameFramesAndResultsAsTwoRuns) {
  const ClipCase& c = GetParam();
  std::string path = clip(c.name, c.args);
  auto info = Probe(ffmpegPath(), path);
  ASSERT_TRUE(info) << info.error().message;
  int w = scrollWidth(info->width);

  std::string dir = test::tempDir(std::string("detect-both-") + c.name);
  std::vector<std::string> both = outputsOf(detectBothArgs(path, w), dir);
  ASSERT_EQ(both.size(), 2u);
  std::vector<std::string> background = outputsOf(backgroundArgs(path), dir);
  std::vector<std::string> scroll = outputsOf(scrollArgs(path, w), dir);
  EXPECT_FALSE(background[0].empty());
  EXPECT_TRUE(both[1] == background[0]) << "background frames differ";
  EXPECT_FALSE(scroll[0].empty());
  EXPECT_TRUE(both[0] == scroll[0]) << "scroll frames differ";

  Detections got = DetectBoth(ffmpegPath(), *info);
  auto wantBackground = DetectBackground(ffmpegPath(), *info);
  auto wantScroll = DetectScroll(ffmpegPath(), *info);
  ASSERT_TRUE(got.background && wantBackground);
  EXPECT_EQ(*got.background, *wantBackground);
  ASSERT_TRUE(got.scroll && wantScroll);
  EXPECT_EQ(toJson(*got.scroll), toJson(*wantScroll));
}

INSTANTIATE_TEST_SUITE_P(Clips, DetectBothTest, ::testing::ValuesIn(kClips), [](const auto& info) {
  std::string name = info.param.name;
  name = name.substr(5, name.find('.') - 5);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

TEST(DetectBoth, FailuresAreThoseOfTheSingleRuns) {
  VideoInfo missing;
  missing.path = "/nonexistent/clip.mp4";
  missing.width = 1920;
  missing.height = 80;
  missing.fps = 25;
  Detections d = DetectBoth(ffmpegPath(), missing);
  ASSERT_FALSE(d.background);
  EXPECT_EQ(d.background.error().message, "could not read frames");
  ASSERT_TRUE(d.scroll);
  EXPECT_FALSE(d.scroll->scrolling);

  VideoInfo narrow = missing;
  narrow.width = 15;
  d = DetectBoth(ffmpegPath(), narrow);
  ASSERT_FALSE(d.scroll);
  EXPECT_EQ(d.scroll.error().message, "no picture");

  d = DetectBoth("/nonexistent/ffmpeg", missing);
  ASSERT_FALSE(d.background);
  ASSERT_FALSE(d.scroll);
  EXPECT_EQ(d.background.error().message, DetectBackground("/nonexistent/ffmpeg", missing).error().message);
}

// A sponsor banner as a PNG: one picture, whose border colour is the
// background and which never scrolls.
TEST(DetectBoth, StillPicture) {
  std::string png =
      clip("detect-banner.png", {"-f", "lavfi", "-i", "color=c=0x2050B0:s=640x80,format=rgb24", "-vf",
                                 "drawbox=x=200:y=20:w=240:h=40:color=white:t=fill", "-frames:v", "1"});
  auto r = probePath(ffmpegPath(), png);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->info.still);
  // Within the rounding of the trip through limited-range YUV.
  ASSERT_EQ(r->background.size(), 7u);
  const int want[] = {0x20, 0x50, 0xB0};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(std::stoi(r->background.substr(1 + 2 * c, 2), nullptr, 16), want[c], 2) << r->background;
  }
  EXPECT_FALSE(r->scroll.scrolling);
}

// Sources beyond 1080p skip what the tiny analysis frames cannot show.
TEST(DetectBoth, LargeSourcesDecodeLess) {
  auto args = detectBothArgs("/v/4k.mp4", 960, true);
  auto input = std::find(args.begin(), args.end(), "-i");
  EXPECT_NE(std::find(args.begin(), input, "noref"), input);
  EXPECT_NE(std::find(args.begin(), args.end(), "fps=5,scale=960:12:flags=area,format=gray"), args.end());
  auto plain = detectBothArgs("/v/hd.mp4", 960);
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "noref"), plain.end());
}

// A stop request ends the decoding at once.
TEST(DetectBoth, StopsWhenAsked) {
  std::string path = clip("detect-long.mkv", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=60", "-c:v",
                                              "libx264", "-preset", "ultrafast"});
  VideoInfo v;
  v.path = path;
  v.width = 640;
  v.height = 360;
  v.fps = 25;
  v.duration = 60;
  std::stop_source stop;
  double seen = 0;
  auto started = std::chrono::steady_clock::now();
  Detections d = DetectBoth(ffmpegPath(), v, stop.get_token(), [&](double f) {
    seen = f;
    if (f > 0.05) stop.request_stop();
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(d.background);
  EXPECT_EQ(d.background.error().message, "loading stopped");
  EXPECT_GT(seen, 0.05);
  EXPECT_LT(seen, 0.5) << "stopped long after it was asked to";
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace gb
