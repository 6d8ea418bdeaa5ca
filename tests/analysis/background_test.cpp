#include "analysis/background.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "analysis/probe.h"
#include "common/clips.h"

namespace gb {
namespace {

using test::clip;
using test::ffmpegPath;

// An analysis frame painted pixel by pixel.
struct Frame {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kBackgroundFrameBytes);

  void set(int r, int c, Yuv v) {
    size_t at = static_cast<size_t>(r) * kBackgroundWidth + static_cast<size_t>(c);
    bytes[at] = static_cast<uint8_t>(v.y);
    bytes[kBackgroundPlaneBytes + at] = static_cast<uint8_t>(v.cb);
    bytes[2 * kBackgroundPlaneBytes + at] = static_cast<uint8_t>(v.cr);
  }
  void paint(const std::function<Yuv(int r, int c)>& colour) {
    for (int r = 0; r < kBackgroundHeight; ++r)
      for (int c = 0; c < kBackgroundWidth; ++c) set(r, c, colour(r, c));
  }
};

Yuv grey(int y) { return {y, 128, 128}; }

Yuv dominantOf(const Frame& f) {
  BorderHistogram h;
  h.addFrame(f.bytes);
  return h.dominant();
}

TEST(Yuv601ToRGB, ConvertsRoundsAndClamps) {
  struct Case {
    Yuv in;
    Rgb want;
  } cases[] = {
      {{16, 128, 128}, {0, 0, 0}},         // limited-range black
      {{235, 128, 128}, {255, 255, 255}},  // 254.999877 rounds up to white
      {{126, 128, 128}, {128, 128, 128}},  // 128.08
      {{0, 128, 128}, {0, 0, 0}},          // below black clamps to 0
      {{255, 128, 128}, {255, 255, 255}},  // above white clamps to 255
      {{81, 90, 240}, {254, 0, 0}},        // red: 254.44; green -0.48 and blue -0.97 end at 0
      {{125, 128, 128}, {127, 127, 127}},  // 126.92 rounds, not truncates
      // blue: red 0.38 and green -0.13 end at 0, blue 255.04 clamps to 255
      {{41, 240, 110}, {0, 0, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yuv601ToRGB(c.in.y, c.in.cb, c.in.cr), c.want) << c.in.y << "," << c.in.cb << "," << c.in.cr;
  }
}

TEST(HexColour, UpperCaseTwoDigitsEach) {
  EXPECT_EQ(hexColour({255, 0, 16}), "#FF0010");
  EXPECT_EQ(hexColour({0, 0, 0}), "#000000");
  EXPECT_EQ(hexColour({171, 205, 239}), "#ABCDEF");
}

TEST(BorderHistogram, OnlyBorderPixelsCount) {
  // The inside is one colour, the border another: the border wins although
  // the inside has far more pixels.
  Frame f;
  f.paint([](int r, int c) {
    bool border = r == 0 || r == kBackgroundHeight - 1 || c < 2 || c >= kBackgroundWidth - 2;
    return border ? grey(40) : grey(200);
  });
  EXPECT_EQ(dominantOf(f), grey(40));
}

TEST(BorderHistogram, SideStripCornersCountTwice) {
  // Side strips (all of columns 0, 1, 190, 191) in P: 192 samples plus 8 for
  // their corner pixels in rows 0 and 47, so 200. Q covers the rest of the
  // top row (188) and 8 pixels of the bottom row (196); R the rest (180).
  // Counting corners once would make Q win with 196 against 192.
  const Yuv p = grey(40), q = grey(120), r = grey(200);
  Frame f;
  f.paint([&](int row, int c) {
    if (c < 2 || c >= kBackgroundWidth - 2) return p;
    if (row == 0) return q;
    if (row == kBackgroundHeight - 1) return c < 10 ? q : r;
    return r;
  });
  EXPECT_EQ(dominantOf(f), p);
}

// Border samples of a frame whose colour depends on the column only: each
// column gives 2 samples (top and bottom rows), and columns 0, 1, 190 and
// 191 give 48 more each.
Frame byColumn(const std::function<Yuv(int c)>& colour) {
  Frame f;
  f.paint([&](int, int c) { return colour(c); });
  return f;
}

TEST(BorderHistogram, FamilyThenExactValue) {
  struct Case {
    const char* name;
    int m, k;  // columns {0,1} and [m,k) in `a`, [2,m) in `other`, [k,192) in `b`
    Yuv a, b, other;
    Yuv want;
  } cases[] = {
      // a 166, b 160, other 250: the family (326) beats the single colour,
      // then the more frequent exact value wins.
      {"family beats larger single colour", 127, 160, grey(100), grey(102), grey(200), grey(100)},
      {"more frequent value wins within family", 127, 160, grey(102), grey(100), grey(200), grey(102)},
      // a 112, b 108, other 356: the single colour outnumbers the family.
      {"single colour beats smaller family", 180, 186, grey(100), grey(102), grey(200), grey(200)},
      // a 160, b 160, other 256: tie within the family goes to the lowest key.
      {"tie within family takes lowest key", 130, 160, grey(102), grey(100), grey(200), grey(100)},
      {"tie within family, other placement", 130, 160, grey(100), grey(102), grey(200), grey(100)},
      // Chroma decides the family: Cb 128 and 131 share 6 bits (32).
      {"family by chroma", 127, 160, {100, 128, 140}, {100, 131, 140}, {100, 140, 140}, {100, 128, 140}},
      // Two families of 288 each: the lower coarse key wins.
      {"tie between families takes lowest key", 96, 96, grey(200), grey(50), grey(200), grey(50)},
      {"tie between families, other placement", 96, 96, grey(50), grey(200), grey(50), grey(50)},
  };
  for (const auto& c : cases) {
    Frame f = byColumn([&](int col) {
      if (col < 2) return c.a;
      if (col < c.m) return c.other;
      if (col < c.k) return c.a;
      return c.b;
    });
    EXPECT_EQ(dominantOf(f), c.want) << c.name;
  }
}

TEST(BorderHistogram, AddsUpOverFrames) {
  // One frame of P against two of Q: the border colour over all frames wins.
  BorderHistogram h;
  Frame p = byColumn([](int) { return grey(40); });
  Frame q = byColumn([](int) { return grey(180); });
  h.addFrame(p.bytes);
  h.addFrame(q.bytes);
  h.addFrame(q.bytes);
  EXPECT_EQ(h.frames(), 3);
  EXPECT_EQ(h.dominant(), grey(180));
}

VideoInfo source(const std::string& path) {
  VideoInfo v;
  v.path = path;
  return v;
}

TEST(DetectBackground, ExactColoursFromClips) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"bg-black.mp4",
       {"-f", "lavfi", "-i", "color=c=black:s=320x96:d=2:r=10", "-pix_fmt", "yuv420p"},
       "#000000"},
      {"bg-white.mp4",
       {"-f", "lavfi", "-i", "color=c=white:s=320x96:d=2:r=10", "-pix_fmt", "yuv420p"},
       "#FFFFFF"},
      // Shorter than the half second between analysis frames: still one frame.
      {"bg-short.mp4",
       {"-f", "lavfi", "-i", "color=c=white:s=320x96:d=0.4:r=25", "-pix_fmt", "yuv420p"},
       "#FFFFFF"},
      // Exact limited-range values, losslessly stored at the analysis size:
      // two near greys (Y 100 and 102) outnumber Y 200 together but not
      // alone, so the family wins and in it Y 100 (98 after conversion).
      {"bg-family.mkv",
       {"-f", "lavfi", "-i", "nullsrc=s=192x48:d=1:r=4", "-vf",
        "format=yuv444p,geq=lum='if(lt(X,2),100,if(lt(X,127),200,if(lt(X,160),100,102)))':cb=128:cr=128",
        "-c:v", "ffv1"},
       "#626262"},
  };
  for (const auto& c : cases) {
    auto got = DetectBackground(ffmpegPath(), source(clip(c.name, c.args)));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

Rgb parseHex(const std::string& s) {
  auto channel = [&](int i) {
    return static_cast<uint8_t>(std::stoi(s.substr(1 + 2 * static_cast<size_t>(i), 2), nullptr, 16));
  };
  return {channel(0), channel(1), channel(2)};
}

TEST(DetectBackground, LogoTouchingOneEdgeLeavesBackground) {
  // A yellow logo against the left edge covers most of the left strip; the
  // blue of the rest of the border still wins. The colour passes through
  // YUV and back, so it may differ from the drawn one by rounding.
  std::string path =
      clip("bg-logo.mp4", {"-f", "lavfi", "-i", "color=c=0x3060C0:s=640x160:d=3:r=10", "-vf",
                           "drawbox=x=0:y=10:w=220:h=140:color=yellow:t=fill", "-pix_fmt", "yuv420p"});
  auto got = DetectBackground(ffmpegPath(), source(path));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 7u) << *got;
  Rgb c = parseHex(*got);
  EXPECT_NEAR(c.r, 0x30, 3) << *got;
  EXPECT_NEAR(c.g, 0x60, 3) << *got;
  EXPECT_NEAR(c.b, 0xC0, 3) << *got;
}

TEST(DetectBackground, UndecodableFile) {
  std::string dir = test::tempDir("bg-undecodable");
  std::string path = dir + "/notes.mp4";
  std::ofstream(path) << "this is not a video\n";
  auto got = DetectBackground(ffmpegPath(), source(path));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "could not read frames");
}

TEST(DetectBackground, MissingFfmpegIsTheStartError) {
  auto got = DetectBackground("/nonexistent/ffmpeg", source("/nonexistent/clip.mp4"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("exec: /nonexistent/ffmpeg"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace gb
