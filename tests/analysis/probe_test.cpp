/*
 * Tests the source probe at three levels: parseProbeText turning ffmpeg's printed description into
 * a VideoInfo, Probe running a real ffmpeg on clips generated with test::clip, and the loading
 * entry points probePath and probeRequest, which clean up a typed path, probe it, add a background
 * colour and a scroll description, and log the result. The text cases pin down how rotation swaps
 * the size, how non-square pixels widen it, which printed rate is taken and when a source counts
 * as a still. The last tests cover ScrollInfo's Json form and its text.
 */
#include "analysis/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/clips.h"
#include "log/log.h"
#include "output/encode.h"
#include "output/layout.h"
#include "output/targets.h"
#include "platform/system.h"
#include "process/child.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

// A 320 × 180 clip at 25 fps, one second, without sound.
std::string plainClip() {
  // Several tests and the fromPlain clip cases start from this file; the ultrafast preset keeps
  // its encode short.
  return test::clip("probe-plain.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-c:v", "libx264",
                                        "-preset", "ultrafast"});
}

// Clips with sound: a short picture with a sine tone of `channels` channels.
std::string soundClip(const std::string& name, const std::string& channels) {
  // -shortest ends the file with the one-second picture, and -ac sets the channel count that the
  // mono checks look at: "1" gives mono, "2" stereo.
  return test::clip(name,
                    {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-ac",
                     channels, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
}

// Asking for lines after the largest possible mark returns none but still reports the log's last
// mark; a later since(mark) then yields only the lines a probe adds after this call.
int64_t logMark() { return activityLog().since(std::numeric_limits<int64_t>::max()).last; }

// ---- reading ffmpeg's description ----

struct TextCase {
  const char* name;
  std::string text;
  int width, height;
  double fps, duration;
  bool hasAudio, mono;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ProbeTextTest : public ::testing::TestWithParam<TextCase> {};

// Every case parses under the same path, so path and name are checked here once: name is the last
// path component with its space kept.
TEST_P(ProbeTextTest, ReadsTheDescription) {
  const TextCase& c = GetParam();
  auto v = parseProbeText("/media/some clip.mov", c.text);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->path, "/media/some clip.mov");
  EXPECT_EQ(v->name, "some clip.mov");
  EXPECT_EQ(v->width, c.width);
  EXPECT_EQ(v->height, c.height);
  EXPECT_DOUBLE_EQ(v->fps, c.fps);
  EXPECT_DOUBLE_EQ(v->duration, c.duration);
  EXPECT_EQ(v->hasAudio, c.hasAudio);
  EXPECT_EQ(v->mono, c.mono);
}

// A 1920 × 1080 stream line at 25 fps. Cases prepend a Duration line or append rotation and audio
// lines to it; where no Duration line is given, duration reads as 0.
const std::string kVideo1080 =
    "  Stream #0:0(und): Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9], 25 fps, 25 "
    "tbr\n";

// Rotation by 90 or 270 degrees, whether from a rotate entry or a display matrix, swaps width and
// height, while -180 keeps them. Duration converts hours, minutes and seconds: 01:00:00.25 gives
// 3600 + 0.25 = 3600.25, and N/A gives 0. Only the first video line sets the rate, so a picture
// stream printing neither fps nor tbr leaves fps at 0 despite the later 50 fps stream. A size
// written right against "[SAR" without a space still parses.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTextTest,
    ::testing::Values(
        TextCase{"TbrWithoutFps",
                 "  Duration: 00:00:10.00, start: 0.000000\n"
                 "  Stream #0:0: Video: h264, yuv420p, 1920x1080, 25 tbr, 90k tbn\n",
                 1920, 1080, 25, 10, false, false},
        TextCase{"FpsBeforeTbr",
                 "  Duration: 00:00:01.00\n"
                 "  Stream #0:0: Video: h264, yuv420p, 1280x720, 29.97 fps, 29.97 tbr, 30k tbn\n",
                 1280, 720, 29.97, 1, false, false},
        TextCase{"OnlyTheFirstVideoLineGivesTheRate",
                 "  Stream #0:0: Video: png, rgb24, 1280x720, 90k tbn\n"
                 "  Stream #0:1: Video: h264, yuv420p, 1280x720, 50 fps, 50 tbr\n",
                 1280, 720, 0, 0, false, false},
        TextCase{"DurationWithFraction", "  Duration: 00:01:02.50, start: 0.0\n" + kVideo1080, 1920, 1080, 25,
                 62.5, false, false},
        TextCase{"HoursCount", "  Duration: 01:00:00.25, start: 0.0\n" + kVideo1080, 1920, 1080, 25, 3600.25,
                 false, false},
        TextCase{"DurationNotKnown", "  Duration: N/A, bitrate: N/A\n" + kVideo1080, 1920, 1080, 25, 0, false,
                 false},
        TextCase{"RotateEntry90", kVideo1080 + "      rotate          : 90\n", 1080, 1920, 25, 0, false,
                 false},
        TextCase{"RotateEntry270", kVideo1080 + "      rotate          : 270\n", 1080, 1920, 25, 0, false,
                 false},
        TextCase{"DisplayMatrixMinus90", kVideo1080 + "      displaymatrix: rotation of -90.00 degrees\n",
                 1080, 1920, 25, 0, false, false},
        TextCase{"DisplayMatrixMinus180", kVideo1080 + "      displaymatrix: rotation of -180.00 degrees\n",
                 1920, 1080, 25, 0, false, false},
        TextCase{"Stereo", kVideo1080 + "  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s\n",
                 1920, 1080, 25, 0, true, false},
        TextCase{"Mono", kVideo1080 + "  Stream #0:1: Audio: aac (LC), 48000 Hz, mono, fltp, 64 kb/s\n", 1920,
                 1080, 25, 0, true, true},
        TextCase{"OneChannel",
                 kVideo1080 + "  Stream #0:1: Audio: pcm_s16le, 48000 Hz, 1 channels, s16, 768 kb/s\n", 1920,
                 1080, 25, 0, true, true},
        TextCase{
            "SizeBeforeBracket",
            "  Stream #0:0[0x1](und): Video: hevc (Main) (hvc1 / 0x31637668), yuv420p(tv), 3840x2160[SAR 1:1 "
            "DAR 16:9], 59.94 fps\n",
            3840, 2160, 59.94, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a video size the parse fails. A "No such file or directory" line gives "file not found",
// while empty output, ffmpeg's invalid-data line and an audio-only description all give the same
// not-a-video message.
TEST(ProbeText, NoVideoSizeFails) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"/x/missing.mp4: No such file or directory\n", "file not found"},
      {"", "this file doesn't look like a video ffmpeg can read"},
      {"/x/notes.txt: Invalid data found when processing input\n",
       "this file doesn't look like a video ffmpeg can read"},
      {"  Duration: 00:00:03.00\n  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n",
       "this file doesn't look like a video ffmpeg can read"},
  };
  for (const auto& c : cases) {
    auto v = parseProbeText("/x/clip", c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.want) << c.text;
  }
}

// What real-world sources print: non-square pixels, empty sound tracks,
// variable rates, picture files and single frames.
TEST(ProbeText, RealWorldSources) {
  // The DV cases show the displayed width: 720 stored pixels × 64 / 45 = 1024, and turned by -90
  // degrees that becomes 576 × 1024. pixelFormat is the format word with any bracketed range
  // dropped, so "rgb24(pc)" gives "rgb24". With 23.38 fps and 30 tbr the rate is 30, but with 25
  // fps and 50 tbr it is 25.
  struct Case {
    const char* name;
    std::string text;
    int width, height;
    double fps, duration;
    bool hasAudio, still, seekByDecoding;
    std::string pixelFormat;
  } cases[] = {
      {"DV 16:9 pixels",
       "Input #0, dv, from 'a.dv':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 28800 kb/s\n"
       "  Stream #0:0: Video: dvvideo, yuv420p, 720x576 [SAR 64:45 DAR 16:9], 25000 kb/s, 25 fps, 25 tbr\n",
       1024, 576, 25, 2, false, false, false, "yuv420p"},
      {"DV 16:9 pixels turned",
       "  Stream #0:0: Video: dvvideo, yuv420p, 720x576 [SAR 64:45 DAR 16:9], 25 fps, 25 tbr\n"
       "      displaymatrix: rotation of -90.00 degrees\n",
       576, 1024, 25, 0, false, false, false, "yuv420p"},
      {"empty AAC track of a segment",
       "Input #0, mpegts, from 'seg.ts':\n  Duration: 00:00:04.00, start: 1.480000, bitrate: 338 kb/s\n"
       "  Stream #0:0[0x100]: Video: h264 (High) ([27][0][0][0] / 0x001B), yuv420p(progressive), 320x240 "
       "[SAR "
       "1:1 DAR 4:3], 25 fps, 25 tbr, 90k tbn\n"
       "  Stream #0:1[0x101]: Audio: aac ([15][0][0][0] / 0x000F), 0 channels, fltp\n",
       320, 240, 25, 4, false, false, true, "yuv420p"},
      {"variable rate: the base rate is what ffmpeg makes",
       "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], 23.38 fps, 30 "
       "tbr, 15360 tbn\n",
       320, 240, 30, 0, false, false, false, "yuv420p"},
      {"field rate: the average holds",
       "  Stream #0:0: Video: h264 (High), yuv420p(top first), 1920x1080 [SAR 1:1 DAR 16:9], 25 fps, 50 "
       "tbr\n",
       1920, 1080, 25, 0, false, false, false, "yuv420p"},
      {"PNG",
       "Input #0, png_pipe, from 'b.png':\n  Duration: N/A, bitrate: N/A\n"
       "  Stream #0:0: Video: png, rgb24(pc), 3840x160 [SAR 1:1 DAR 24:1], 25 fps, 25 tbr, 25 tbn\n",
       3840, 160, 25, kStillSeconds, false, true, false, "rgb24"},
      {"one-frame video",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'one.mp4':\n  Duration: 00:00:00.04, start: 0.000000\n"
       "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr\n",
       320, 240, 25, kStillSeconds, false, true, false, "yuv420p"},
      {"animated GIF",
       "Input #0, gif, from 'a.gif':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 198 kb/s\n"
       "  Stream #0:0: Video: gif, bgra, 160x120 [SAR 64:64 DAR 4:3], 10 fps, 10 tbr, 100 tbn\n",
       160, 120, 10, 2, false, false, false, "bgra"},
      {"raw MPEG-1 with a guessed length is no still",
       "[mpegvideo @ 0x5647c1f73840] Estimating duration from bitrate, this may be inaccurate\n"
       "Input #0, mpegvideo, from 'raw.m1v':\n  Duration: 00:00:00.01, bitrate: 104853 kb/s\n"
       "  Stream #0:0: Video: mpeg1video, yuv420p(tv), 320x240 [SAR 1:1 DAR 4:3], 104857 kb/s, 25 fps, 25 "
       "tbr\n",
       320, 240, 25, 0.01, false, false, true, "yuv420p"},
  };
  // A PNG without a duration and a 0.04 s clip, one frame at 25 fps, are stills and report
  // kStillSeconds. The raw MPEG-1 stream, whose duration ffmpeg estimates as 0.01 s, is no still
  // and keeps 0.01. seekByDecoding is set only for that stream and for the MPEG-TS segment, and
  // the segment's "0 channels" AAC track counts as no sound.
  for (const Case& c : cases) {
    auto v = parseProbeText("/m/x", c.text);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->width, c.width) << c.name;
    EXPECT_EQ(v->height, c.height) << c.name;
    EXPECT_DOUBLE_EQ(v->fps, c.fps) << c.name;
    EXPECT_DOUBLE_EQ(v->duration, c.duration) << c.name;
    EXPECT_EQ(v->hasAudio, c.hasAudio) << c.name;
    EXPECT_EQ(v->still, c.still) << c.name;
    EXPECT_EQ(v->seekByDecoding, c.seekByDecoding) << c.name;
    EXPECT_EQ(v->pixelFormat, c.pixelFormat) << c.name;
  }
}

// ---- real ffmpeg on generated clips ----

struct ClipCase {
  const char* name;
  std::vector<std::string> args;  // made from the plain clip when `fromPlain`
  bool fromPlain;
  int width, height;
  double fps, duration;
  bool hasAudio, mono;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ProbeClipTest : public ::testing::TestWithParam<ClipCase> {};

// fromPlain cases put "-i" and the plain clip in front of their own arguments, so "-c copy"
// remuxes that picture with new metadata instead of encoding a new one.
TEST_P(ProbeClipTest, ReadsTheClip) {
  const ClipCase& c = GetParam();
  std::vector<std::string> args = c.args;
  if (c.fromPlain) args.insert(args.begin(), {"-i", plainClip()});
  std::string path = test::clip(std::string("probe-") + c.name, args);
  auto v = Probe(test::ffmpegPath(), path);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->path, path);
  EXPECT_EQ(v->name, fs::path(path).filename().string());
  EXPECT_EQ(v->width, c.width);
  EXPECT_EQ(v->height, c.height);
  EXPECT_DOUBLE_EQ(v->fps, c.fps);
  EXPECT_DOUBLE_EQ(v->duration, c.duration);
  EXPECT_EQ(v->hasAudio, c.hasAudio);
  EXPECT_EQ(v->mono, c.mono);
}

// EXPECT_DOUBLE_EQ against 29.97 requires the NTSC clip's rate to come out as exactly 29.97, not
// 30000 / 1001 = 29.97003. For uneven.mp4, 50 frames end with frame 49 at 49 × 3 / 25 = 5.88 s,
// and one more 1/25 s frame gives 5.92. long.mp4 at 2 fps over 62.5 s checks that the minutes part
// of the duration is counted.
INSTANTIATE_TEST_SUITE_P(
    Clips, ProbeClipTest,
    ::testing::Values(ClipCase{"copy.mp4", {"-c", "copy"}, true, 320, 180, 25, 1, false, false},
                      // A container-level metadata entry named rotate.
                      ClipCase{"rotate-entry-90.mp4",
                               {"-c", "copy", "-movflags", "use_metadata_tags", "-metadata", "rotate=90"},
                               true,
                               180,
                               320,
                               25,
                               1,
                               false,
                               false},
                      // Display matrices, printed as "rotation of ... degrees".
                      ClipCase{"matrix-90.mp4",
                               {"-c", "copy", "-metadata:s:v:0", "rotate=90"},
                               true,
                               180,
                               320,
                               25,
                               1,
                               false,
                               false},
                      ClipCase{"matrix-minus-90.mp4",
                               {"-c", "copy", "-metadata:s:v:0", "rotate=-90"},
                               true,
                               180,
                               320,
                               25,
                               1,
                               false,
                               false},
                      ClipCase{"matrix-180.mp4",
                               {"-c", "copy", "-metadata:s:v:0", "rotate=180"},
                               true,
                               320,
                               180,
                               25,
                               1,
                               false,
                               false},
                      ClipCase{"ntsc.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30000/1001:d=1", "-c:v", "libx264",
                                "-preset", "ultrafast"},
                               false,
                               64,
                               36,
                               29.97,
                               1,
                               false,
                               false},
                      // Uneven frame times: the average rate (8.45 fps) differs from tbr (25),
                      // the rate ffmpeg makes of them.
                      ClipCase{"uneven.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=2", "-vf",
                                "setpts='if(lt(N,10),N,N*3)/25/TB'", "-fps_mode", "passthrough", "-c:v",
                                "libx264", "-preset", "ultrafast"},
                               false,
                               64,
                               36,
                               25,
                               5.92,
                               false,
                               false},
                      ClipCase{"long.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=2:d=62.5", "-c:v", "libx264",
                                "-preset", "ultrafast"},
                               false,
                               64,
                               36,
                               2,
                               62.5,
                               false,
                               false},
                      // A raw stream has no duration to print: its pictures are counted.
                      ClipCase{"raw.h264",
                               {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=1", "-c:v", "libx264",
                                "-preset", "ultrafast", "-f", "h264"},
                               false,
                               64,
                               36,
                               25,
                               1,
                               false,
                               false},
                      // ffmpeg guesses 0.01 s from the bit rate; counting gives 4.
                      ClipCase{"raw.m1v",
                               {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-c:v", "mpeg1video"},
                               false,
                               320,
                               240,
                               25,
                               4,
                               false,
                               false},
                      ClipCase{"16x9.dv",
                               {"-f", "lavfi", "-i", "testsrc2=s=720x576:r=25:d=0.4", "-c:v", "dvvideo",
                                "-aspect", "16:9", "-pix_fmt", "yuv420p"},
                               false,
                               1024,
                               576,
                               25,
                               0.4,
                               false,
                               false},
                      // A phone clip that dropped 3 of every 10 frames: ffmpeg makes 30 fps of it.
                      ClipCase{"dropped-frames.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30:d=2", "-vf",
                                "select='not(between(mod(n\\,10)\\,3\\,5))'", "-fps_mode", "vfr", "-c:v",
                                "libx264", "-preset", "ultrafast"},
                               false,
                               64,
                               36,
                               30,
                               2,
                               false,
                               false},
                      // A segment declaring an AAC track without samples.
                      ClipCase{"empty-aac.ts",
                               {"-f",   "lavfi",     "-i",      "testsrc2=s=64x36:r=25:d=1",
                                "-f",   "lavfi",     "-i",      "anullsrc=r=48000:cl=stereo",
                                "-map", "0:v",       "-map",    "1:a",
                                "-af",  "atrim=0:0", "-t",      "1",
                                "-c:v", "libx264",   "-preset", "ultrafast",
                                "-c:a", "aac",       "-f",      "mpegts"},
                               false,
                               64,
                               36,
                               25,
                               1,
                               false,
                               false}),
    [](const auto& info) {
      // Test names allow only letters, digits and underscores, so every other character becomes
      // "_": "rotate-entry-90.mp4" gives "rotate_entry_90_mp4".
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Sound needs an audio stream with samples; mono needs exactly one channel, so two channels give
// sound without mono, and no audio stream gives neither.
TEST(Probe, Sound) {
  struct Case {
    std::string path;
    bool hasAudio, mono;
  } cases[] = {
      {plainClip(), false, false},
      {soundClip("probe-mono.mp4", "1"), true, true},
      {soundClip("probe-stereo.mp4", "2"), true, false},
  };
  for (const auto& c : cases) {
    auto v = Probe(test::ffmpegPath(), c.path);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->hasAudio, c.hasAudio) << c.path;
    EXPECT_EQ(v->mono, c.mono) << c.path;
    Json j = toJson(*v);
    EXPECT_EQ(j["hasAudio"], c.hasAudio);
    // "mono" is left out when false.
    EXPECT_EQ(j.contains("mono"), c.mono) << j.dump();
  }
}

// A streaming segment's empty AAC track counts as no sound, so its outputs
// take silence instead of failing on the track.
TEST(Probe, EmptySoundTrackRendersAsSilence) {
  std::string ts =
      test::clip("probe-empty-aac-render.ts", {"-f",   "lavfi",     "-i",      "testsrc2=s=320x80:r=25:d=1",
                                               "-f",   "lavfi",     "-i",      "anullsrc=r=48000:cl=stereo",
                                               "-map", "0:v",       "-map",    "1:a",
                                               "-af",  "atrim=0:0", "-t",      "1",
                                               "-c:v", "libx264",   "-preset", "ultrafast",
                                               "-c:a", "aac",       "-f",      "mpegts"});
  // The segment declares an AAC track, but the probe must report no sound for it.
  auto v = Probe(test::ffmpegPath(), ts);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_FALSE(v->hasAudio);
  std::string out = test::tempDir("probe-empty-aac") + "/out.mp4";
  Options o;
  o.Fit = FitMode::Center;
  // The second argument block {640, 80} is the output size, confirmed below by the made file's
  // width.
  auto st = Encode({}, test::ffmpegPath(), *v, {640, 80}, {}, o, Outputs{.H264 = out});
  ASSERT_TRUE(st) << st.error().message;
  auto made = Probe(test::ffmpegPath(), out);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->width, 640);
  // The output has a sound track although the source reported none, and its length stays within
  // 0.05 s of the source's one second.
  EXPECT_TRUE(made->hasAudio);
  EXPECT_NEAR(made->duration, 1, 0.05);
}

// DV that displays 16:9 is laid out at its displayed width (720 × 576
// stored, 1024 × 576 shown: tiles of 142 px on an 80 px ribbon, not 100),
// and its outputs have square pixels.
TEST(Probe, NonSquarePixelsLayOutAtTheDisplayedWidth) {
  std::string dv =
      test::clip("probe-16x9-layout.dv", {"-f", "lavfi", "-i", "testsrc2=s=720x576:r=25:d=0.4", "-c:v",
                                          "dvvideo", "-aspect", "16:9", "-pix_fmt", "yuv420p"});
  auto v = Probe(test::ffmpegPath(), dv);
  ASSERT_TRUE(v) << v.error().message;
  Options o;
  o.Fit = FitMode::Center;
  // The tile width follows the displayed width: 1024 × 80 / 576 = 142.2 gives 142, where the
  // stored 720 × 80 / 576 would give 100.
  EXPECT_EQ(PlanLayout(v->width, v->height, {1920, 80}, o).TileW, 142);
  std::string out = test::tempDir("probe-16x9") + "/out.mp4";
  auto st = Encode({}, test::ffmpegPath(), *v, {1920, 80}, {}, o, Outputs{.H264 = out});
  ASSERT_TRUE(st) << st.error().message;
  // ffmpeg given only an input prints that file's stream description to stderr and exits with an
  // error status, so only the captured err is checked; "SAR 1:1" at 1920x80 means square pixels.
  auto made = runCapture(test::ffmpegPath(), {"-hide_banner", "-i", out});
  ASSERT_TRUE(made);
  EXPECT_NE(made->err.find("1920x80 [SAR 1:1"), std::string::npos) << made->err;
}

// Real ffmpeg's no-such-file output must map to the same "file not found" that the text test
// expects.
TEST(Probe, MissingFileIsNotFound) {
  auto v = Probe(test::ffmpegPath(), test::tempDir("probe-missing") + "/gone.mp4");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "file not found");
}

// A missing ffmpeg once read "this file doesn't look like a video ffmpeg can
// read", blaming a good file.
TEST(Probe, ProgramThatCannotStartSaysSo) {
  // The message is the exec failure for the program path, distinct from both the not-found and the
  // not-a-video messages.
  auto v = Probe("/nonexistent/ffmpeg", plainClip());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "exec: /nonexistent/ffmpeg: no such file or directory");
}

// ---- loading a source ----

TEST(ProbePath, RefusesEmptyAndMissingPaths) {
  // Surrounding blanks and quotes of either kind are removed before the path is checked, so an
  // empty quote pair, quotes around blanks, or a lone double quote inside single quotes all count
  // as no file given. A missing path inside quotes still reports that it can't be found, and "~/"
  // expands to the home folder, which is refused as a folder.
  std::string missing = test::tempDir("probe-path-missing") + "/gone.mp4";
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"", "no file given"},
      {"   \t ", "no file given"},
      {"\"\"", "no file given"},
      {" '\"' ", "no file given"},
      {"\"   \"", "no file given"},
      {missing, "can't find that file"},
      {" \"" + missing + "\" ", "can't find that file"},
      {test::tempDir("probe-path-folder"), "that's a folder, not a video file"},
#ifndef _WIN32  // Windows has no "~" for the home folder
      {"~/", "that's a folder, not a video file"},
#endif
      {"~/no-such-clip-here.mp4", "can't find that file"},
  };
  // A program that cannot start: had the probe run, the message would be
  // its start error, so these show ffmpeg was not used.
  for (const auto& c : cases) {
    auto r = probePath("/nonexistent/ffmpeg", c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error().message, c.want) << "[" << c.typed << "]";
  }
}

#ifndef _WIN32  // Windows has no "~" for the home folder
TEST(ProbePath, TildeIsTheHomeFolder) {
  // HOME points at a temporary folder holding notes.txt, so "~/notes.txt" names a file that
  // exists.
  std::string home = test::tempDir("probe-path-home");
  std::ofstream(home + "/notes.txt") << "These are notes, not a video.\n";
  const char* was = std::getenv("HOME");
  std::string saved = was ? was : "";
  platform::setEnv("HOME", home.c_str());
  auto r = probePath("/nonexistent/ffmpeg", "~/notes.txt");
  // HOME is restored before the assertions, so a failing ASSERT below cannot leave it changed for
  // later tests.
  if (was) platform::setEnv("HOME", saved.c_str());
  // Found, so the probe itself ran (and could not start).
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec: /nonexistent/ffmpeg: no such file or directory");
}
#endif

TEST(ProbePath, TextFileIsNotAVideo) {
  std::string path = test::tempDir("probe-path-text") + "/notes.txt";
  std::ofstream(path) << "These are notes, not a video.\n";
  // This time ffmpeg runs and reads the text file, and its output must give the not-a-video
  // message.
  auto r = probePath(test::ffmpegPath(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "this file doesn't look like a video ffmpeg can read");
}

TEST(ProbePath, QuotedPathLoadsAndLogs) {
  std::string path = soundClip("probe-mono.mp4", "1");
  int64_t mark = logMark();
  // Leading blanks, the quotes and the trailing newline are removed, so info.path below equals the
  // bare path.
  auto r = probePath(test::ffmpegPath(), "  \"" + path + "\"\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->info.path, path);
  EXPECT_EQ(r->info.width, 64);
  // The background is "#" followed by six hex digits, seven characters in all.
  EXPECT_EQ(r->background.size(), 7u);
  EXPECT_EQ(r->background[0], '#');

  auto lines = activityLog().since(mark).lines;
  // A successful load writes exactly two lines: a step naming the file, then an info line with the
  // size, the rate to three decimals, the duration to two, the sound text, the background and the
  // scroll description, each joined by " · ".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "step");
  EXPECT_EQ(lines[0].text, "Loaded probe-mono.mp4");
  EXPECT_EQ(lines[1].kind, "info");
  EXPECT_EQ(lines[1].text, "64 × 36 · 25.000 fps · 1.00 s · with mono sound · background " + r->background +
                               " · " + r->scroll.Describe());
}

TEST(ProbePath, SoundTexts) {
  struct Case {
    std::string path, sound;
  } cases[] = {
      {plainClip(), " · no sound · "},
      {soundClip("probe-stereo.mp4", "2"), " · with sound · "},
  };
  // Stereo reads "with sound" and a clip without audio "no sound"; the mono wording is checked in
  // QuotedPathLoadsAndLogs.
  for (const auto& c : cases) {
    int64_t mark = logMark();
    ASSERT_TRUE(probePath(test::ffmpegPath(), c.path));
    auto lines = activityLog().since(mark).lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].text.find(c.sound), std::string::npos) << lines[1].text;
  }
}

TEST(ProbeRequest, DecodesTheBodyAndRepliesWithTheResult) {
  std::string path = plainClip();
  // The key is matched regardless of case, since "PATH" here works and "Path" in BadBodies reaches
  // the blank-path check, and the extra "other" key is ignored.
  auto r = probeRequest(test::ffmpegPath(), Json{{"PATH", path}, {"other", 1}}.dump());
  ASSERT_TRUE(r) << r.error().message;
  const Json& j = *r;
  EXPECT_EQ(j["info"]["path"], path);
  EXPECT_EQ(j["info"]["name"], "probe-plain.mp4");
  EXPECT_EQ(j["info"]["width"], 320);
  EXPECT_EQ(j["info"]["height"], 180);
  // Comparing the dumped text pins the exact Json form of fps and duration, not only their numeric
  // value.
  EXPECT_EQ(j["info"]["fps"].dump(), "25");
  EXPECT_EQ(j["info"]["duration"].dump(), "1");
  EXPECT_EQ(j["info"]["hasAudio"], false);
  EXPECT_FALSE(j["info"].contains("mono"));
  EXPECT_TRUE(j["background"].is_string());
  EXPECT_TRUE(j["scroll"].contains("scrolling"));
  EXPECT_TRUE(j["scroll"].contains("share"));
}

TEST(ProbeRequest, BadBodies) {
  struct Case {
    std::string body, want;  // empty `want`: any decoder message
  } cases[] = {
      {"{\"path\": ", ""}, {"not json", ""},        {"{\"path\": 5}", ""},
      {"[1]", ""},         {"{}", "no file given"}, {"{\"Path\": \"  \"}", "no file given"},
  };
  // Malformed Json, a non-string path and a non-object body fail with the decoder's own message,
  // which must be non-empty and must not be "no file given". An object without a usable path fails
  // before any probe, so the missing ffmpeg is never reached.
  for (const auto& c : cases) {
    auto r = probeRequest("/nonexistent/ffmpeg", c.body);
    ASSERT_FALSE(r) << c.body;
    if (c.want.empty()) {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_NE(r.error().message, "no file given") << c.body;
    } else {
      EXPECT_EQ(r.error().message, c.want) << c.body;
    }
  }
}

// Builds a ScrollInfo field by field for the cases below.
ScrollInfo scrollInfo(bool scrolling, std::string direction, double speed, bool seamless, double share) {
  ScrollInfo s;
  s.scrolling = scrolling;
  s.direction = std::move(direction);
  s.speed = speed;
  s.seamless = seamless;
  s.share = share;
  return s;
}

TEST(ScrollInfoJson, EmptyFieldsAreLeftOut) {
  // scrolling, seamless and share are always written; direction and speed appear only when set, so
  // a default ScrollInfo dumps three keys.
  EXPECT_EQ(toJson(ScrollInfo{}).dump(), R"({"scrolling":false,"seamless":false,"share":0})");
  ScrollInfo s = scrollInfo(true, "left", 40, true, 0.75);
  EXPECT_EQ(toJson(s).dump(),
            R"({"scrolling":true,"direction":"left","speed":40,"seamless":true,"share":0.75})");
}

TEST(ScrollInfoDescribe, Texts) {
  struct Case {
    ScrollInfo s;
    std::string want;
  } cases[] = {
      {{}, "doesn't scroll"},
      {scrollInfo(false, "", 0, false, 0.149), "doesn't scroll"},
      {scrollInfo(false, "", 0, false, 0.33),
       "mostly doesn't scroll (it moves sideways about 33% of the time)"},
      {scrollInfo(true, "left", 40, true, 1), "scrolls left at about 40 px/s; its edges join seamlessly"},
      {scrollInfo(true, "right", 120, false, 0.8),
       "scrolls right at about 120 px/s; its left and right edges don't line up, so a join may show"},
  };
  // When not scrolling, share picks the text: 0.149 still reads as not scrolling, while 0.33 reads
  // "mostly doesn't scroll" with the share shown as a whole percent, so the threshold lies between
  // them. When scrolling, seamless chooses between the two endings.
  for (const auto& c : cases) EXPECT_EQ(c.s.Describe(), c.want);
}

}  // namespace
}  // namespace gb
