// Outputs longer than their source: each loop must start on its first
// frame with its sound, whatever the container, and the timecode must run
// with the picture to the last frame.
#include "output/loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "common/clips.h"
#include "output/encode.h"
#include "output/ltc.h"
#include "output/ltc_reader.h"
#include "process/child.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

VideoInfo probed(const std::string& path) {
  auto info = Probe(test::ffmpegPath(), path);
  EXPECT_TRUE(info) << path << ": " << (info ? "" : info.error().message);
  return info ? *info : VideoInfo{};
}

// ffmpeg's own output of `args` (standard output), failing the test when it fails.
std::string run(const Args& args) {
  auto r = runCapture(test::ffmpegPath(), args);
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message);
  return r ? r->out : "";
}

// Frames and seconds of the first video and audio streams, counted by
// decoding them.
struct Counted {
  int w = 0, h = 0;
  int64_t frames = 0;
  double videoSeconds = 0, audioSeconds = 0;
};

Counted count(const std::string& file) {
  auto r = runCapture(test::ffprobePath(),
                      {"-v", "error", "-count_frames", "-show_entries",
                       "stream=codec_type,width,height,nb_read_frames,duration", "-of", "json", file});
  EXPECT_TRUE(r && r->status == 0) << file;
  Counted c;
  if (!r || r->status != 0) return c;
  auto j = parseJson(r->out);
  if (!j) return c;
  for (const auto& s : (*j)["streams"]) {
    if (s.value("codec_type", "") == "video") {
      c.w = s.value("width", 0);
      c.h = s.value("height", 0);
      c.frames = std::stoll(s.value("nb_read_frames", "0"));
      c.videoSeconds = std::stod(s.value("duration", "0"));
    } else if (s.value("codec_type", "") == "audio") {
      c.audioSeconds = std::stod(s.value("duration", "0"));
    }
  }
  return c;
}

Options render(double fps, double seconds, std::string format = "mp4") {
  Options o;
  o.Fit = FitMode::Center;
  o.FPS = fps;
  o.Duration = seconds;
  o.Format = formatOf(format);
  o.BitrateMbps = 2;
  return o;
}

// The two sources that once kept a job running for ever, made exactly as
// they were found: a streaming segment whose clock starts at 10 s, and a
// raw MPEG-1 stream without a container.
TEST(Loop, SourcesThatStalledFFmpegRenderTheRibbon) {
  const Args ts = {"-f",
                   "lavfi",
                   "-i",
                   "testsrc2=s=320x180:r=25",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=f=440:r=48000",
                   "-t",
                   "10",
                   "-c:v",
                   "libx264",
                   "-pix_fmt",
                   "yuv420p",
                   "-c:a",
                   "aac",
                   "-muxdelay",
                   "0",
                   "-muxpreload",
                   "0",
                   "-output_ts_offset",
                   "10",
                   "-f",
                   "mpegts"};
  const Args raw = {"-f",   "lavfi", "-i",   "testsrc2=s=352x288:r=25",
                    "-t",   "4",     "-c:v", "mpeg1video",
                    "-b:v", "4M",    "-f",   "mpeg1video"};
  struct Case {
    const char* name;
    const Args& make;
    Size out;
    double seconds;
  } cases[] = {{"ts10s.ts", ts, {13408, 80}, 6},
               {"raw.mpv", raw, {13408, 80}, 6},
               // Past the segment's end, where ffmpeg's own looping stalled at frame 250.
               {"ts10s.ts", ts, {64, 16}, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} s", c.name, c.seconds));
    VideoInfo src = probed(test::clip(c.name, c.make));
    auto dir = test::tempDir(std::string("loop-stalled-") + c.name);
    Outputs files{dir + "/out.mp4", ""};
    auto st = Encode({}, test::ffmpegPath(), src, c.out, nullptr, render(25, c.seconds), files);
    ASSERT_TRUE(st) << st.error().message;
    Counted got = count(files.H264);
    EXPECT_EQ(got.w, c.out.w);
    EXPECT_EQ(got.h, c.out.h);
    EXPECT_EQ(got.frames, std::llround(c.seconds * 25));
    EXPECT_NEAR(got.videoSeconds, c.seconds, 0.001);
    EXPECT_NEAR(got.audioSeconds, c.seconds, 0.025);  // AAC ends on a whole 1024-sample frame
  }
}

// Mean brightness of every frame of `file`'s picture, 0 to 255.
// The frames as stored, each read as its mean brightness.
std::vector<int> brightness(const std::string& file) {
  // Each frame as one Y, U, V pixel (filters the bundled Windows ffmpeg has too).
  std::string raw =
      run({"-hide_banner", "-v", "error", "-i", file, "-map", "0:v:0", "-vf",
           "scale=1:1:flags=area,format=yuv444p", "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"});
  std::vector<int> out;
  for (size_t i = 0; i + 2 < raw.size(); i += 3) out.push_back(static_cast<unsigned char>(raw[i]));
  return out;
}

// The first audio channel of `file`, 48 kHz.
std::vector<float> mono(const std::string& file) {
  std::string raw = run({"-hide_banner", "-v", "error", "-i", file, "-map", "0:a:0", "-af", "pan=mono|c0=c0",
                         "-f", "f32le", "-ar", "48000", "-ac", "1", "pipe:1"});
  std::vector<float> s(raw.size() / 4);
  std::memcpy(s.data(), raw.data(), s.size() * 4);
  return s;
}

// The moment (in seconds) of the first sample louder than half scale at or
// after `from` seconds; -1 when none.
double onsetAfter(const std::vector<float>& s, double from) {
  for (auto i = static_cast<size_t>(from * 48000); i < s.size(); ++i) {
    if (std::fabs(s[i]) > 0.5F) return static_cast<double>(i) / 48000;
  }
  return -1;
}

// 60 frames whose brightness counts up by 3 from 16; a click at the very
// start of the sound, which ends 0.1 s before the picture.
VideoInfo countingAVI() {
  return probed(
      test::clip("loop-counting.avi",
                 {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=2.4,geq=lum=16+N*3:cb=128:cr=128", "-f",
                  "lavfi", "-i", "sine=f=1000:r=48000:d=0.05,volume=8,apad=whole_dur=2.3", "-c:v", "mpeg4",
                  "-vtag", "xvid", "-bf", "2", "-q:v", "2", "-c:a", "pcm_s16le"}));
}

// An AVI whose sound is 0.1 s shorter than its picture, as users bring them
// from old cameras: ffmpeg's own looping once lost picture frames at each
// loop and let the sound run further ahead on every loop.
TEST(Loop, EveryLoopKeepsEveryFrameAndStartsWithItsSound) {
  VideoInfo src = countingAVI();
  ASSERT_TRUE(src.hasAudio);
  auto dir = test::tempDir("loop-counting");
  Outputs files{dir + "/out.mp4", ""};
  Options o = render(25, 12);  // five loops
  o.BitrateMbps = 8;
  auto st = Encode({}, test::ffmpegPath(), src, {64, 48}, nullptr, o, files);
  ASSERT_TRUE(st) << st.error().message;

  std::vector<int> seen = brightness(files.H264);
  ASSERT_EQ(seen.size(), 300u);
  for (size_t k = 0; k < seen.size(); ++k) {
    // Limited range: 16 + 3n as written, give or take the encoder's rounding.
    ASSERT_NEAR(seen[k], 16 + 3 * static_cast<int>(k % 60), 1) << "frame " << k << " (loop " << k / 60 << ")";
  }

  auto sound = mono(files.H264);
  EXPECT_NEAR(static_cast<double>(sound.size()) / 48000, 12, 0.025);
  double worst = 0;
  for (int loop = 0; loop < 5; ++loop) {
    const double start = 2.4 * loop;
    const double heard = onsetAfter(sound, std::max(0.0, start - 0.2));
    ASSERT_GE(heard, 0) << "loop " << loop;
    worst = std::max(worst, std::fabs(heard - start));
  }
  // The encoder's own delay aside, no drift: 0.1 s a loop before.
  EXPECT_LT(worst, 0.005) << "drift " << worst << " s";
}

// A raw MPEG-1 stream counting up like the AVI: ffmpeg's made-up timestamps
// leave a gap after its first picture.
VideoInfo countingMPEG1() {
  return probed(
      test::clip("loop-counting.m1v",
                 {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=2.4,geq=lum=16+N*3:cb=128:cr=128",
                  "-c:v", "mpeg1video", "-q:v", "2"}));
}

// Every source frame once, in order, at the source's own length and looped:
// the AVI once came out with a 61st frame, the raw MPEG-1 stream with its
// first picture twice. Sound that ends before the picture is padded to it.
TEST(Loop, EachFrameOnceAndSoundToTheLastFrame) {
  struct Case {
    const char* name;
    VideoInfo src;
    double seconds;  // 0: the source's own length
    int frames;
  };
  const Case cases[] = {
      {"AVI, own length", countingAVI(), 0, 60},
      {"raw MPEG-1, own length", countingMPEG1(), 0, 60},
      {"raw MPEG-1, looped", countingMPEG1(), 4.8, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = test::tempDir("loop-own-length");
    Outputs files{dir + "/out.mp4", ""};
    auto st = Encode({}, test::ffmpegPath(), c.src, {64, 48}, nullptr, render(25, c.seconds), files);
    ASSERT_TRUE(st) << st.error().message;
    std::vector<int> seen = brightness(files.H264);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.frames));
    for (size_t k = 0; k < seen.size(); ++k) {
      ASSERT_NEAR(seen[k], 16 + 3 * static_cast<int>(k % 60), 1) << "frame " << k;
    }
    if (c.src.hasAudio) {
      EXPECT_NEAR(static_cast<double>(mono(files.H264).size()) / 48000, c.frames / 25.0, 0.025);
    }
  }
}

// A 3 s clip with AAC sound at 50 fps with timecode: the timecode starts on
// the first frame at the asked label, runs with the picture to its last
// frame, and the sound track is as long as the picture.
TEST(Loop, TimecodeStaysLockedToThePictureToTheLastFrame) {
  VideoInfo src =
      probed(test::clip("loop-aac-3s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25", "-f", "lavfi",
                                            "-i", "sine=r=48000", "-t", "3", "-ac", "2", "-pix_fmt",
                                            "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"}));
  auto dir = test::tempDir("loop-ltc");
  Options o = render(50, 30, "mov");
  o.TC = true;
  o.TCStart = "10:00:00:00";
  Outputs files{dir + "/src_1920x80_TC.mov", ""};
  auto st = Encode({}, test::ffmpegPath(), src, {1920, 80}, nullptr, o, files);
  ASSERT_TRUE(st) << st.error().message;

  Counted got = count(files.H264);
  EXPECT_EQ(got.frames, 1500);
  EXPECT_NEAR(got.audioSeconds, 30, 0.001);

  std::string raw = run({"-hide_banner", "-v", "error", "-i", files.H264, "-map", "0:a:0", "-af",
                         "pan=mono|c0=c1", "-f", "s16le", "-ac", "1", "pipe:1"});
  std::vector<int16_t> right(raw.size() / 2);
  std::memcpy(right.data(), raw.data(), right.size() * 2);
  ASSERT_EQ(right.size(), 30u * 48000);
  // The last bit of the last label ends with the file; the reader needs the
  // edge that would follow it to read that label.
  right.insert(right.end(), 48, static_cast<int16_t>(-right.back()));
  // Timecode counts 25 labels a second at 50 fps: 1920 samples each.
  auto frames = test::decodeLtc(right, 1920);
  ASSERT_EQ(frames.size(), 750u);
  EXPECT_EQ(test::label({frames.front().hours, frames.front().minutes, frames.front().seconds,
                         frames.front().frames}),
            "10:00:00:00");
  EXPECT_EQ(
      test::label({frames.back().hours, frames.back().minutes, frames.back().seconds, frames.back().frames}),
      "10:00:29:24");
  Timecode want{10, 0, 0, 0};
  for (size_t k = 0; k < frames.size(); ++k) {
    const auto& f = frames[k];
    // Label k starts at sample 1920 k: locked to the picture, never drifting.
    ASSERT_NEAR(static_cast<double>(f.start), 1920.0 * static_cast<double>(k), 3) << "label " << k;
    ASSERT_EQ(test::label({f.hours, f.minutes, f.seconds, f.frames}), test::label(want)) << "label " << k;
    want = test::nextLabel(want, 25, false);
  }
}

// A still picture (a sponsor's banner) is a video of any length.
TEST(Loop, StillPictureRendersToTheAskedLength) {
  VideoInfo src = probed(test::clip(
      "loop-banner.png", {"-f", "lavfi", "-i", "testsrc2=s=480x60:r=1", "-frames:v", "1", "-update", "1"}));
  src.still = true;
  auto dir = test::tempDir("loop-still");
  struct Case {
    const char* name;
    double seconds, want;
  } cases[] = {{"asked", 3, 3}, {"own length", 0, kStillSeconds}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs files{dir + "/" + c.name + ".mp4", ""};
    auto st = Encode({}, test::ffmpegPath(), src, {320, 40}, nullptr, render(25, c.seconds), files);
    ASSERT_TRUE(st) << st.error().message;
    Counted got = count(files.H264);
    EXPECT_EQ(got.frames, std::llround(c.want * 25));
    EXPECT_NEAR(got.audioSeconds, c.want, 0.025);
    // Every frame is the picture: the first and the last look alike.
    std::vector<int> seen = brightness(files.H264);
    ASSERT_FALSE(seen.empty());
    EXPECT_NEAR(seen.front(), seen.back(), 1);
  }
}

}  // namespace
}  // namespace gb
