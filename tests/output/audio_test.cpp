/*
 * Tests prepareAudio, which turns a source's sound and the timecode options into ffmpeg inputs, a
 * filter graph and one map label per output file. When timecode is on, it also writes an LTC
 * signal to a temporary raw PCM file. Unit cases compare the returned strings. AudioTest points
 * the temporary folder at a folder of its own, so any file that is made or left behind can be
 * listed. AudioEncode then runs real ffmpeg with a setup, decodes the right channel as timecode
 * and measures the level of the left. The setup owns the temporary file: it goes on cleanup(), on
 * destruction of its last owner, or when preparation fails.
 */
#include "output/audio.h"

#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/clips.h"
#include "common/env.h"
#include "output/ltc.h"
#include "output/ltc_reader.h"
#include "platform/system.h"
#include "process/child.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using test::label;
using test::nextLabel;
using Args = std::vector<std::string>;

// Points the temporary folder at a fresh folder of this test, so the files
// that prepareAudio makes (and must remove) can be seen.
class AudioTest : public ::testing::Test {
 protected:
  // Declared before temp_ so the folder exists by the time the ScopedTempFolder member is built
  // from it.
  std::string tmp_ = test::tempDir("audio");
  test::ScopedTempFolder temp_{tmp_};

  std::vector<std::string> tempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    return names;
  }

  // The duration defaults to 10 s, which is where the expected "whole_dur=10.000" padding comes
  // from.
  static VideoInfo source(bool audio, bool mono, double duration = 10) {
    VideoInfo v;
    v.path = "/videos/clip.mp4";
    v.name = "clip.mp4";
    v.width = 1920;
    v.height = 1080;
    v.fps = 25;
    v.duration = duration;
    v.hasAudio = audio;
    v.mono = mono;
    return v;
  }

  // A Duration of 0 leaves the output at the source's own length.
  static Options timecode(std::string start, double duration = 0) {
    Options o;
    o.TC = true;
    o.TCStart = std::move(start);
    o.Duration = duration;
    return o;
  }
};

TEST_F(AudioTest, PassesTheSoundThroughWithoutTimecode) {
  // Input 1 is the sound because the video is input 0. A looped or silent source is mapped
  // straight, once per file. At the source's own length the graph pads the sound, then splits it
  // when there is more than one file.
  const struct {
    std::string name;
    bool audio;
    bool mono;
    double duration;
    int files;
    Args inputs;
    Args maps;
    std::string graph;
  } cases[] = {
      {"sound, looped", true, false, 30, 1, {"-stream_loop", "-1", "-i", "/videos/clip.mp4"}, {"1:a:0"}, ""},
      // At the source's own length its sound is padded to the picture.
      {"sound, own length",
       true,
       false,
       0,
       2,
       {"-i", "/videos/clip.mp4"},
       {"[aud0]", "[aud1]"},
       "[1:a:0]apad=whole_dur=10.000,asplit=2[aud0][aud1]"},
      {"mono sound",
       true,
       true,
       0,
       1,
       {"-i", "/videos/clip.mp4"},
       {"[aud0]"},
       "[1:a:0]apad=whole_dur=10.000[aud0]"},
      {"no sound",
       false,
       false,
       30,
       2,
       {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"},
       {"1:a:0", "1:a:0"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Duration = c.duration;
    // A start is given but TC stays off, so no timecode input or file may appear.
    o.TCStart = "10:00:00:00";
    auto a = prepareAudio(source(c.audio, c.mono), c.files, 25, o);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->inputs, c.inputs);
    EXPECT_EQ(a->maps, c.maps);
    EXPECT_EQ(a->graph, c.graph);
    // An empty temp path means no file was made.
    EXPECT_EQ(a->temp.path(), "");
  }
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(AudioTest, MixesSoundLeftAndTimecodeRight) {
  // The sound is padded to the output's length: the options' 30 s, else the
  // source's 10 s.
  auto stereoLeft = [](const char* length) {
    // Stereo is mixed down to mono with half of each channel, resampled to 48 kHz and padded to
    // the length, to become the left side.
    return fmt::format(
        "[1:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,pan=mono|c0=0.5*c0+0.5*c1,"
        "apad=whole_dur={}[progL];",
        length);
  };
  auto monoLeft = [](const char* length) {
    return fmt::format(
        "[1:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=mono,apad=whole_dur={}[progL];",
        length);
  };
  // Input 2 is the timecode file. amerge joins the two mono streams into left sound and right
  // timecode.
  const std::string right =
      "[2:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=mono[ltcR];[progL][ltcR]amerge=inputs="
      "2";
  const struct {
    std::string name;
    bool audio;
    bool mono;
    double duration;
    int files;
    Args sound;
    std::string graph;
    Args maps;
  } cases[] = {
      {"stereo, one file",
       true,
       false,
       0,
       1,
       {"-i", "/videos/clip.mp4"},
       stereoLeft("10.000") + right + "[aud0]",
       {"[aud0]"}},
      {"mono, looped",
       true,
       true,
       30,
       1,
       {"-stream_loop", "-1", "-i", "/videos/clip.mp4"},
       monoLeft("30.000") + right + "[aud0]",
       {"[aud0]"}},
      {"no sound, two files",
       false,
       false,
       30,
       2,
       {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"},
       stereoLeft("30.000") + right + ",asplit=2[aud0][aud1]",
       {"[aud0]", "[aud1]"}},
      // A "mono" flag without sound cannot happen from the probe; silence is stereo.
      {"mono flag, no sound",
       false,
       true,
       0,
       3,
       {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"},
       stereoLeft("10.000") + right + ",asplit=3[aud0][aud1][aud2]",
       {"[aud0]", "[aud1]", "[aud2]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = prepareAudio(source(c.audio, c.mono), c.files, 25, timecode("10:00:00:00", c.duration));
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_FALSE(a->temp.path().empty());
    Args inputs = c.sound;
    // The timecode file is read as raw 16-bit little-endian mono at 48 kHz, placed after the sound
    // input.
    inputs.insert(inputs.end(), {"-f", "s16le", "-ar", "48000", "-ac", "1", "-i", a->temp.path()});
    EXPECT_EQ(a->inputs, inputs);
    EXPECT_EQ(a->graph, c.graph);
    EXPECT_EQ(a->maps, c.maps);
  }
}

// The signal runs one second past the output: the options' length, else the
// source's; its content is that of WriteLTC for the same start and rate.
TEST_F(AudioTest, WritesTimecodeOneSecondLongerThanTheOutput) {
  // Covered span is the option's length, else the source's, plus 1 s: 2 gives 3, 0 with 1.5 gives
  // 2.5, 30 gives 31, and 0 with 0 gives 1.
  const struct {
    double optDuration;
    double srcDuration;
    double fps;
    double seconds;  // what the file must cover
  } cases[] = {
      {2, 10, 25, 3},
      {0, 1.5, 25, 2.5},
      {30, 0, 29.97, 31},
      {0, 0, 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} s / source {} s at {}", c.optDuration, c.srcDuration, c.fps));
    auto a =
        prepareAudio(source(true, false, c.srcDuration), 1, c.fps, timecode("00:00:59:20", c.optDuration));
    ASSERT_TRUE(a) << a.error().message;
    std::string direct = (fs::path(tmp_) / "direct.pcm").string();
    // A reference signal with the same start, rate and span, compared byte for byte.
    ASSERT_TRUE(WriteLTC(direct, "00:00:59:20", c.fps, c.seconds));
    auto got = readFile(a->temp.path());
    auto want = readFile(direct);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->size(), want->size());
    EXPECT_TRUE(*got == *want);
    fs::remove(direct);
  }
}

TEST_F(AudioTest, TimecodeFileGoesWithItsSetup) {
  // Each timecode file sits in the temporary folder and is named by this pattern, with a number.
  const std::regex name("vistrope-ltc-[0-9]+\\.pcm");
  std::string first;
  std::string second;
  {
    auto a = prepareAudio(source(true, false), 1, 25, timecode(""));
    // Two live setups must each get their own file.
    auto b = prepareAudio(source(true, false), 1, 25, timecode(""));
    ASSERT_TRUE(a && b);
    first = a->temp.path();
    second = b->temp.path();
    EXPECT_NE(first, second);
    for (const auto& p : {first, second}) {
      EXPECT_EQ(fs::path(p).parent_path(), fs::path(tmp_));
      EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), name)) << p;
      EXPECT_TRUE(fs::exists(p));
    }

    // Early cleanup removes the file; running it twice is harmless.
    b->cleanup();
    b->cleanup();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(b->temp.path(), "");

    // A moved setup hands the file on; only the last owner removes it.
    AudioSetup moved = std::move(*a);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(moved.temp.path(), first);
  }
  // Leaving the block destroys a, b and moved; the moved-to setup removes the file and nothing
  // remains.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(AudioTest, FailuresLeaveNoFileBehind) {
  // A start without a frames field is refused, and no file is made.
  auto bad = prepareAudio(source(true, false), 1, 25, timecode("10:00:00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "timecode \"10:00:00\" should look like 10:00:00:00");
  EXPECT_TRUE(tempFiles().empty());

#ifndef _WIN32
  // A file that cannot grow: writing the signal fails and the file goes.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that exceeding the limit fails the write instead of killing the test
  // process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 11 s of 16-bit audio at 48 kHz is 1,056,000 bytes, far over the 4096-byte limit.
  auto big = prepareAudio(source(true, false), 1, 25, timecode("", 10));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The limit and handler are restored before any assertion, so a failed check cannot leave later
  // tests capped.
  ASSERT_FALSE(big);
  EXPECT_TRUE(
      std::regex_match(big.error().message, std::regex("write .*/vistrope-ltc-[0-9]+\\.pcm: file too large")))
      << big.error().message;
  EXPECT_TRUE(tempFiles().empty());
#endif

#ifndef _WIN32  // Windows has no folder like /sys
  // A temporary folder where nothing can be made.
  if (fs::is_directory("/sys")) {
    // Nothing can be created under /sys. The message starts with the open pattern, with "*" where
    // the number goes, and rfind at 0 checks that prefix.
    test::ScopedTempFolder sys("/sys");
    auto none = prepareAudio(source(true, false), 1, 25, timecode(""));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message.rfind("open /sys/vistrope-ltc-*.pcm: ", 0), 0u) << none.error().message;
  }
#endif
}

// ---------------------------------------------------------------------------
// Real encodes: ffmpeg reads the inputs and graph, writes MOV (24-bit PCM)
// and MP4 (AAC) files, and the channels are read back.

std::vector<int16_t> channel(const std::string& file, int ch) {
  // pan keeps one channel, decoded as raw 16-bit mono at 48 kHz.
  auto r = runCapture(test::ffmpegPath(), {"-hide_banner", "-v", "error", "-i", file, "-map", "0:a:0", "-af",
                                           fmt::format("pan=mono|c0=c{}", ch), "-f", "s16le", "-ar", "48000",
                                           "-ac", "1", "pipe:1"});
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message);
  std::vector<int16_t> out;
  if (!r) return out;
  // Samples are rebuilt little-endian from byte pairs; an odd trailing byte is ignored.
  for (size_t i = 0; i + 1 < r->out.size(); i += 2) {
    auto lo = static_cast<uint8_t>(r->out[i]);
    auto hi = static_cast<uint8_t>(r->out[i + 1]);
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
  }
  return out;
}

// Needs from < to within the samples; with from equal to to it divides by zero.
double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

enum class Sound { Stereo, Mono, None };

struct EncodeCase {
  std::string name;
  Sound sound;
  double fps;
  std::string start;
  double duration;  // the options' length; 0 = the clip's 2 s
};

// Makes gtest show a failing case by its name.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class AudioEncode : public AudioTest, public ::testing::WithParamInterface<EncodeCase> {};

std::string sourceClip(Sound s) {
  // Every source is the same 2 s, 64x16 picture; only its sound differs.
  const Args video = {"-f", "lavfi", "-i", "testsrc2=size=64x16:rate=25:duration=2"};
  Args args = video;
  switch (s) {
    case Sound::Stereo:  // a tone on the left, silence on the right
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-f",
                               "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-filter_complex",
                               "[1:a][2:a]amerge=inputs=2[a]", "-map", "0:v", "-map", "[a]", "-t", "2"});
      break;
    case Sound::Mono:
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"});
      break;
    case Sound::None:
      break;
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le"});
  // Indexed by the Sound value, so this order must follow the enumerators.
  const char* names[] = {"audio-stereo-left.mov", "audio-mono.mov", "audio-silent.mov"};
  return test::clip(names[static_cast<int>(s)], args);
}

TEST_P(AudioEncode, RightChannelReadsAsTimecodeLeftCarriesTheSound) {
  const EncodeCase& c = GetParam();

  auto info = Probe(test::ffmpegPath(), sourceClip(c.sound));
  ASSERT_TRUE(info) << info.error().message;
  // Checks the probe reports the clip's sound as each case expects before relying on it.
  ASSERT_EQ(info->hasAudio, c.sound != Sound::None);
  ASSERT_EQ(info->mono, c.sound == Sound::Mono);

  std::string outDir = test::tempDir("audio-encode");
  std::string mov = (fs::path(outDir) / "out.mov").string();
  std::string mp4 = (fs::path(outDir) / "out.mp4").string();
  std::string tempPath;
  {
    auto a = prepareAudio(*info, 2, c.fps, timecode(c.start, c.duration));
    ASSERT_TRUE(a) << a.error().message;
    tempPath = a->temp.path();
    Args args = {"-hide_banner", "-v", "error", "-nostdin", "-y"};
    // With a set length the 2 s video loops, so it can fill the whole output.
    if (c.duration > 0) args.insert(args.end(), {"-stream_loop", "-1"});
    args.insert(args.end(), {"-i", info->path});
    args.insert(args.end(), a->inputs.begin(), a->inputs.end());
    // The picture is split for two outputs, and prepareAudio's graph follows after the ";".
    args.insert(args.end(), {"-filter_complex", "[0:v]split=2[v1][v2];" + a->graph});
    std::string length = c.duration > 0 ? fmt::format("{:.3f}", c.duration) : "";
    auto output = [&](const std::string& v, const std::string& map, const Args& codec,
                      const std::string& path) {
      args.insert(args.end(), {"-map", v, "-map", map, "-c:v", "libx264", "-preset", "ultrafast"});
      args.insert(args.end(), codec.begin(), codec.end());
      // With no length, each output ends with its shortest stream, the 2 s video.
      if (length.empty()) {
        args.push_back("-shortest");
      } else {
        args.insert(args.end(), {"-t", length});
      }
      args.push_back(path);
    };
    // maps[0] goes to the MOV with 24-bit PCM, maps[1] to the MP4 with AAC.
    output("[v1]", a->maps[0], {"-c:a", "pcm_s24le", "-ar", "48000", "-ac", "2"}, mov);
    output("[v2]", a->maps[1], {"-c:a", "aac", "-b:a", "320k", "-ar", "48000", "-ac", "2"}, mp4);
    auto r = runCapture(test::ffmpegPath(), args);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status, 0) << r->err;
  }
  // The setup went out of scope with the block, taking its file with it.
  EXPECT_FALSE(fs::exists(tempPath));

  const LtcRate rate = ltcRateFor(c.fps);
  // Samples per frame: 48000 / 25 = 1920, or about 1601.6 at 29.97.
  const double perFrame = 48000 / rate.real;
  auto start = parseTimecode(c.start);
  ASSERT_TRUE(start);
  Timecode first = *start;
  // The expected first label caps the frame field at the last frame a second has at this rate.
  first.frames = std::min(first.frames, rate.nominal - 1);

  for (const std::string& file : {mov, mp4}) {
    SCOPED_TRACE(file);
    auto right = channel(file, 1);
    const double seconds = c.duration > 0 ? c.duration : 2;
    // The right channel must match the length within 5%, that is 2400 samples.
    ASSERT_NEAR(static_cast<double>(right.size()), seconds * 48000, 48000 * 0.05);

    // Every whole frame in the file is read, in order, with its label.
    auto frames = static_cast<size_t>(static_cast<double>(right.size()) / perFrame);
    std::vector<Timecode> want = {first};
    while (want.size() < frames) want.push_back(nextLabel(want.back(), rate.nominal, rate.dropFrame));
    auto got = test::decodeLtc(right, perFrame);
    // The decoder may miss the final frame, which can be cut short, so one fewer is allowed.
    ASSERT_GE(got.size() + 1, frames);
    for (size_t k = 0; k < got.size(); ++k) {
      // A frame's start sample divided by the samples per frame gives its index. Consecutive
      // decodes must have consecutive indices, so no frame is skipped.
      const auto i = static_cast<size_t>(std::llround(static_cast<double>(got[k].start) / perFrame));
      ASSERT_LT(i, want.size());
      if (k > 0) {
        ASSERT_EQ(i, static_cast<size_t>(std::llround(static_cast<double>(got[k - 1].start) / perFrame)) + 1);
      }
      const auto& g = got[k];
      ASSERT_EQ(label({g.hours, g.minutes, g.seconds, g.frames}), label(want[i])) << "frame " << i;
      ASSERT_EQ(g.dropFrame, rate.dropFrame);
    }

    // The left channel: the tone (amplitude 1/8, RMS 2896) whole from a mono
    // source, halved from a stereo one whose right side is silent; silence
    // when the source has none.
    auto left = channel(file, 0);
    ASSERT_GT(left.size(), 48000u);
    // Measured from 0.1 s to 0.9 s to skip the edges. An amplitude of 1/8 is a peak of 4096 and an
    // RMS of 4096/√2 ≈ 2896; mixing with a silent right side halves it to 1448.
    const double level = rms(left, 4800, 43200);
    switch (c.sound) {
      case Sound::Stereo:
        EXPECT_NEAR(level, 1448, 1448 * 0.05);
        break;
      case Sound::Mono:
        EXPECT_NEAR(level, 2896, 2896 * 0.05);
        break;
      case Sound::None:
        EXPECT_LT(level, 1);
        break;
    }
  }
}

// Each case's name becomes its test name. The set covers both drop-frame rates and 3 s outputs
// that loop the 2 s clip.
INSTANTIATE_TEST_SUITE_P(
    Sources, AudioEncode,
    ::testing::Values(EncodeCase{"stereo_2997_drop", Sound::Stereo, 29.97, "00:00:59:10", 0},
                      EncodeCase{"mono_25", Sound::Mono, 25, "10:00:00:00", 0},
                      EncodeCase{"silent_5994_looped", Sound::None, 59.94, "00:09:59:20", 3},
                      EncodeCase{"stereo_50_looped", Sound::Stereo, 50, "10:00:00:12", 3}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gb
