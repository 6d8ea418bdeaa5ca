/*
 * Tests the command-line front end. Each run goes through runCLI with the test ffmpeg path and
 * captures its status, stdout and stderr, while parseCLI is checked directly for option values and
 * defaults. Render tests use a copy of one generated white 320x80 clip in a fresh folder, since
 * outputs are written beside their input. The tests cover four cases: refused arguments stop
 * before any input is read, detect mode only reports, a missing input doesn't stop later ones, and
 * a failed render leaves an earlier output as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clips.h"
#include "jobs/cli_render.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

struct Rendered {
  int status;
  std::string out;
  std::string err;
};

// The same ffmpeg path is passed as both of runCLI's first two arguments, and the output streams
// are gathered whole so tests can compare exact texts.
Rendered render(std::vector<std::string> args) {
  std::ostringstream out, err;
  std::string ff = test::ffmpegPath();
  int st = runCLI(ff, ff, args, out, err);
  return {st, out.str(), err.str()};
}

// getline drops the final line end, so "a\nb\n" gives two lines and an empty string gives none;
// tests count stdout lines this way.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A copy of a small clip in a folder of its own, as outputs land beside it.
std::string source(const std::string& name) {
  std::string dir = test::tempDir(name);
  std::string dst = dir + "/band.mp4";
  // A one-second white clip at 10 fps, 10 frames in all, generated by test::clip under the given
  // name.
  fs::copy_file(test::clip("cli-band-320x80.mp4", {"-f", "lavfi", "-i", "color=c=white:s=320x80:r=10:d=1",
                                                   "-c:v", "libx264", "-pix_fmt", "yuv420p"}),
                dst);
  return dst;
}

// The first stdout line of every run starts with this, even when the arguments are refused.
const std::string kBanner = "Glimmerband 1.5.0 - ";

TEST(CommandLine, ArgumentErrorsStopBeforeAnyInput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 0 with no error means the arguments were accepted and no input was given, 2 means a
  // refused argument, and 1 means a failed input. The lone "--fps" shows the last: with no value
  // after it, it is read as a file name.
  const Case cases[] = {
      {{"--fps", "25"}, 0, ""},
      {{"--size", "15x80", "missing.mp4"}, 2, "15x80 isn't a usable size (use even numbers, at least 16)\n"},
      {{"--size", "wide", "missing.mp4"}, 2, "bad --size \"wide\" (use WIDTHxHEIGHT, e.g. 1408x136)\n"},
      {{"--format", "hap", "--size", "1408X138"}, 2, "HAP needs sizes divisible by 4; 1408x138 isn't\n"},
      {{"--size", "1408X136"}, 0, ""},
      {{"--fps"}, 1, "--fps: file not found\n"},  // an option without its value is an input
      // These were once taken as given, read as 50 fps, or taken as an input
      // file, and an H.264 file was written with status 0.
      {{"--format", "HAP", "--fit", "centre", "missing.mp4"},
       2,
       "bad --fit \"centre\" (use auto, cut, wrap, smart or center)\n"},
      {{"--fps", "abc", "missing.mp4"}, 2, "bad --fps \"abc\" (use frames a second, e.g. 50 or 29.97)\n"},
      {{"--sise", "64x16", "missing.mp4"},
       2,
       "unknown option \"--sise\" (options: --size, --fps, --length, --fit, --format, --timecode, "
       "--tc-start, "
       "--detect)\n"},
      {{"--length", "-3", "missing.mp4"}, 2, "bad --length \"-3\" (use seconds, e.g. 30)\n"},
      {{"--format", "webm", "missing.mp4"}, 2, "bad --format \"webm\" (use mp4, mov, hap or both)\n"},
      {{"--tc-start", "25:00:00:00", "missing.mp4"}, 2, "timecode \"25:00:00:00\" is out of range\n"},
  };
  for (const auto& c : cases) {
    Rendered r = render(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // Only the banner reaches stdout, so nothing is rendered or analysed once an argument is
    // refused.
    EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
  }
}

TEST(CommandLine, ReadsEveryOptionIntoOneValue) {
  auto c = parseCLI({"--format", "HAP", "--fit", "Center", "--fps", "29.97", "--length", "0", "--timecode",
                     "--tc-start", "10:00:00:00", "--size", "640X40", "--detect", "a.mp4", "b.mov"});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(name(c->render.Format), "hap");
  EXPECT_EQ(name(c->render.Fit), "center");
  EXPECT_EQ(c->render.FPS, 29.97);
  EXPECT_EQ(c->render.Duration, 0);
  // No option here sets a bitrate, so this 10 comes from parseCLI itself.
  EXPECT_EQ(c->render.BitrateMbps, 10);
  // "--timecode" takes no value, so the "--tc-start" after it is read as an option of its own.
  // Timecode also adds the "_TC" name suffix.
  EXPECT_TRUE(c->render.TC);
  EXPECT_EQ(c->render.Suffix, "_TC");
  EXPECT_EQ(c->render.TCStart, "10:00:00:00");
  EXPECT_EQ(c->sizes, (std::vector<Size>{{640, 40}}));
  EXPECT_TRUE(c->detectOnly);
  EXPECT_EQ(c->inputs, (std::vector<std::string>{"a.mp4", "b.mov"}));

  auto defaults = parseCLI({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->render.FPS, 50);
  EXPECT_EQ(defaults->render.Duration, 30);
  EXPECT_EQ(name(defaults->render.Fit), "auto");
  EXPECT_EQ(name(defaults->render.Format), "mp4");
  EXPECT_EQ(defaults->sizes, (std::vector<Size>{{13408, 80}, {7168, 80}}));
}

TEST(CommandLine, DetectOnlyPrintsTheAnalysis) {
  std::string src = source("cli-detect");
  Rendered r = render({"--detect", src});
  EXPECT_EQ(r.status, 0) << r.err;
  auto l = lines(r.out);
  // The banner, the analysis of band.mp4 and its content line.
  ASSERT_EQ(l.size(), 3u) << r.out;
  EXPECT_EQ(l[1], "band.mp4: 320x80 10fps 1.00s, background #FFFFFF");
  EXPECT_TRUE(l[2].starts_with("  content: doesn't scroll (steady share 0.00, ")) << l[2];
  EXPECT_EQ(fs::directory_iterator(fs::path(src).parent_path())->path(), src);  // nothing written
}

TEST(CommandLine, RendersEachSizeAndGoesOnAfterAFailedInput) {
  std::string src = source("cli-render");
  std::string dir = fs::path(src).parent_path().string();
  Rendered r = render({"--size", "640X40", "--fps", "10", "--length", "0.5", "--timecode", "--fit", "center",
                       dir + "/missing.mp4", src});
  // Status 1 comes from the missing first input, yet the second input is still rendered.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir + "/missing.mp4: file not found\n");
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out;
  EXPECT_EQ(l[3], "  640x40: timecode from 00:00:00:00 on the right channel");
  // 640 px wide in tiles of 160 px gives 4 tiles.
  EXPECT_EQ(l[4], "  640x40: 4 tiles of 160px, gaps 0/0 -> [" + dir + "/band_640x40_TC.mp4]");
  // Each written file is opened again and checked.
  EXPECT_TRUE(l[5].starts_with("  band_640x40_TC.mp4: Checked: 640 × 40 · 10 fps · 5 frames · H.264 Main "))
      << l[5];
  // 0.5 s at 10 fps is 5 frames, numbered 0 to 4, so the timecode ends at 00:00:00:04.
  EXPECT_TRUE(l[5].ends_with(" · AAC 48 kHz stereo · LTC 00:00:00:00 to 00:00:00:04")) << l[5];
  EXPECT_TRUE(fs::exists(dir + "/band_640x40_TC.mp4"));
  // Once the render is in place, no .partial file is left beside it.
  EXPECT_FALSE(fs::exists(dir + "/band_640x40_TC.partial.mp4"));
}

// A render that fails must not replace the file an earlier render made.
TEST(CommandLine, FailedRenderKeepsTheEarlierFile) {
  std::string src = source("cli-fail");
  std::string dir = fs::path(src).parent_path().string();
  std::ofstream(dir + "/band_640x40.mp4") << "earlier";
  fs::create_directory(dir + "/band_640x40.partial.mp4");  // not ours to replace
  Rendered r = render({"--size", "640x40", "--length", "0.5", src});
  EXPECT_EQ(r.status, 1);
  // The error names the .partial path, so the render is written there first, and opening it fails
  // because it is a directory.
  EXPECT_TRUE(r.err.starts_with("   open " + dir + "/band_640x40.partial.mp4: is a directory")) << r.err;
  EXPECT_TRUE(fs::is_directory(dir + "/band_640x40.partial.mp4"));
  EXPECT_EQ(*readFile(dir + "/band_640x40.mp4"), "earlier");
}

}  // namespace
}  // namespace gb
