// Loading decodes the source once for both detections; what each detection
// sees must be exactly what its own run would have decoded.
#include "analysis/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace gb
