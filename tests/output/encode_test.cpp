/*
 * Tests the encode stage, which turns a probed source into ribbon video files. Small helpers write
 * frame rates, background colours and file extensions. The filter graph scales the source to one
 * tile, doubles it with split/hstack, then crops, pads or stretches it to the ribbon. The per-file
 * output arguments and the full ffmpeg command line are tested next, and real encodes are checked
 * with ffprobe. Graph and argument tests compare exact strings and option order, so any change to
 * the encoder's wording or ordering must be mirrored here. Real encodes write into fresh temporary
 * folders, and the last fixture also swaps the temporary folder so timecode files can be watched.
 */
#include "output/encode.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/clips.h"
#include "common/env.h"
#include "common/procs.h"
#include "platform/system.h"
#include "process/child.h"
#include "util/json.h"
#include "util/text.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A 1920 × 1080 source at 25 fps with sound, as the probe would describe it.
VideoInfo fullHD(std::string path = "/media/show/Intro.mp4") {
  // Duration 10 s is shorter than the 30 s asked for in the full command-line test, which is what
  // makes that command loop its inputs.
  VideoInfo v;
  v.path = std::move(path);
  v.name = fs::path(v.path).filename().string();
  v.width = 1920;
  v.height = 1080;
  v.fps = 25;
  v.duration = 10;
  v.hasAudio = true;
  return v;
}

// Format is fixed at MP4. The fit name goes through fitOf, so the tests use the same spellings as
// the option parser ("center", "cut", "wrap", "smart").
Options opts(std::string fit, double fps = 25, std::string background = "") {
  Options o;
  o.Fit = fitOf(fit);
  o.FPS = fps;
  o.Background = std::move(background);
  o.Format = FileFormat::MP4;
  return o;
}

// First step of every graph built from a 16:9 source into an 80 px high ribbon: 1920 × 80 / 1080 =
// 142.2, so each tile is 142 px wide.
constexpr const char* kTile142 =
    "[0:v]scale=142:80:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:out_color_matrix=bt601:"
    "out_range=tv,setsar=1";
// Seven doublings: 128 tiles, enough for 94 or 95.
constexpr const char* kSevenDoublings =
    ";[s0]split[a1][b1];[a1][b1]hstack=inputs=2[s1]"
    ";[s1]split[a2][b2];[a2][b2]hstack=inputs=2[s2]"
    ";[s2]split[a3][b3];[a3][b3]hstack=inputs=2[s3]"
    ";[s3]split[a4][b4];[a4][b4]hstack=inputs=2[s4]"
    ";[s4]split[a5][b5];[a5][b5]hstack=inputs=2[s5]"
    ";[s5]split[a6][b6];[a6][b6]hstack=inputs=2[s6]"
    ";[s6]split[a7][b7];[a7][b7]hstack=inputs=2[s7]";

// Concatenates string pieces so long expected graphs can be written from the shared fragments
// above.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// ---- pure helpers ----

TEST(FmtFPS, WritesRatesAsFFmpegReadsThem) {
  // Each expected string is the exact text handed to ffmpeg, not a numeric value.
  struct Case {
    double fps;
    const char* want;
  } cases[] = {
      {25, "25"},
      {50, "50"},
      {30, "30"},
      {12.5, "12.5"},
      {29.97, "30000/1001"},
      {29.975, "30000/1001"},
      {29.965, "30000/1001"},
      {59.94, "60000/1001"},
      {23.976, "24000/1001"},
      {24, "24"},
      {60, "60"},
      {29.9, "29.9"},
  };
  // Rates within about ±0.005 of 29.97, 59.94 and 23.976 become the NTSC fractions. 29.9 and 12.5
  // are too far off, or are exact, and stay decimal.
  for (const auto& c : cases) EXPECT_EQ(fmtFPS(c.fps), c.want) << c.fps;
}

// Surrounding whitespace is trimmed, one optional '#' is allowed and the digits are upper-cased.
// Anything else, including a colour name, a sign, a second '#' or the wrong length, gives black
// rather than an error.
TEST(BgHex, ReadsSixHexDigitsOrGivesBlack) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"#1a2b3c", "1A2B3C"}, {"1a2b3c", "1A2B3C"},   {"  #FFffFF\t", "FFFFFF"},
      {"#000000", "000000"}, {"red", "000000"},      {"#12345", "000000"},
      {"", "000000"},        {"#1234567", "000000"}, {"##123456", "000000"},
      {"#12345g", "000000"}, {"#+12345", "000000"},  {"0x1234", "000000"},
  };
  // quoted makes the whitespace and empty inputs visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(bgHex(c.in), c.want) << quoted(c.in);
}

// Only the last path component counts, and both '/' and '\\' separate components, so a dot in a
// folder name never yields an extension. The case of the extension is kept.
TEST(PathExtension, TakesTheLastDotOfTheFileName) {
  EXPECT_EQ(pathExtension("/a/b/Video.MOV"), ".MOV");
  EXPECT_EQ(pathExtension("/a.b/Video"), "");
  EXPECT_EQ(pathExtension("C:\\a.b\\Video"), "");
  EXPECT_EQ(pathExtension("Video.x.mp4"), ".mp4");
}

// ---- filter graph ----

struct GraphCase {
  // Label printed when a case fails.
  const char* name;
  VideoInfo src;
  Size out;
  Options o;
  std::string want;
};

// Tile counts in these cases: at 1920 × 90 a tile is 160 px, so 12 tiles are needed and four
// doublings give 16. At 13408 × 80 a 142 px tile needs 95 tiles, and seven doublings give 128. The
// row is always built up to a power of two and then cropped.
TEST(FilterGraph, LaysTilesAlongTheRibbon) {
  // A source already 80 px high but 3840 wide, so its tile keeps its full width and only three fit
  // in 13408 px.
  VideoInfo wide = fullHD();
  wide.width = 3840;
  wide.height = 80;
  // Fit rules traced: center keeps whole tiles (94 × 142 = 13348) and pads the 60 px left over, 30
  // on each side. cut crops straight to the ribbon width. wrap crops to whole tiles and then
  // rescales to the exact width with setsar=1. An fps of 0 adds no fps filter, and a single tile
  // needs no split.
  const GraphCase cases[] = {
      {"field board, whole tiles at 25 fps",
       fullHD(),
       {1920, 90},
       opts("center"),
       "[0:v]scale=160:90:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:out_color_matrix=bt601:"
       "out_range=tv,setsar=1,fps=25[s0];[s0]split[a1][b1];[a1][b1]hstack=inputs=2[s1];[s1]split[a2][b2];"
       "[a2][b2]hstack=inputs=2[s2];[s2]split[a3][b3];[a3][b3]hstack=inputs=2[s3];[s3]split[a4][b4];"
       "[a4][b4]hstack=inputs=2[s4];[s4]crop=1920:90:0:0[pre]"},
      {"no fps step without a rate of its own",
       fullHD(),
       {1920, 90},
       opts("cut", 0),
       "[0:v]scale=160:90:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:out_color_matrix=bt601:"
       "out_range=tv,setsar=1[s0];[s0]split[a1][b1];[a1][b1]hstack=inputs=2[s1];[s1]split[a2][b2];"
       "[a2][b2]hstack=inputs=2[s2];[s2]split[a3][b3];[a3][b3]hstack=inputs=2[s3];[s3]split[a4][b4];"
       "[a4][b4]hstack=inputs=2[s4];[s4]crop=1920:90:0:0[pre]"},
      {"29.97 as a fraction",
       fullHD(),
       {142, 80},
       opts("center", 29.97),
       cat({kTile142, ",fps=30000/1001[s0];[s0]crop=142:80:0:0[pre]"})},
      {"ribbon, centred with background",
       fullHD(),
       {13408, 80},
       opts("center", 25, "#1a2b3c"),
       cat({kTile142, ",fps=25[s0]", kSevenDoublings,
            ";[s7]crop=13348:80:0:0,pad=13408:80:30:0:color=0x1A2B3C[pre]"})},
      {"a colour name pads black",
       fullHD(),
       {13408, 80},
       opts("smart", 25, "navy"),
       cat({kTile142, ",fps=25[s0]", kSevenDoublings,
            ";[s7]crop=13348:80:0:0,pad=13408:80:30:0:color=0x000000[pre]"})},
      {"ribbon, cut at the right edge",
       fullHD(),
       {13408, 80},
       opts("cut"),
       cat({kTile142, ",fps=25[s0]", kSevenDoublings, ";[s7]crop=13408:80:0:0[pre]"})},
      {"ribbon, seamless and stretched",
       fullHD(),
       {13408, 80},
       opts("wrap"),
       cat({kTile142, ",fps=25[s0]", kSevenDoublings,
            ";[s7]crop=13348:80:0:0,scale=13408:80:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_"
            "inp,setsar=1[pre]"})},
      {"seamless without stretch",
       fullHD(),
       {1920, 90},
       opts("wrap", 50),
       "[0:v]scale=160:90:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:out_color_matrix=bt601:"
       "out_range=tv,setsar=1,fps=50[s0];[s0]split[a1][b1];[a1][b1]hstack=inputs=2[s1];[s1]split[a2][b2];"
       "[a2][b2]hstack=inputs=2[s2];[s2]split[a3][b3];[a3][b3]hstack=inputs=2[s3];[s3]split[a4][b4];"
       "[a4][b4]hstack=inputs=2[s4];[s4]crop=1920:90:0:0[pre]"},
      {"one tile wider than the ribbon shows its middle",
       fullHD(),
       {100, 80},
       opts("center"),
       cat({kTile142, ",fps=25[s0];[s0]crop=100:80:21:0[pre]"})},
      {"exactly one tile: no split, no pad",
       fullHD(),
       {142, 80},
       opts("center", 0, "#ffffff"),
       cat({kTile142, "[s0];[s0]crop=142:80:0:0[pre]"})},
      {"one tile squeezed",
       fullHD(),
       {100, 80},
       opts("wrap", 0),
       cat({kTile142,
            "[s0];[s0]crop=142:80:0:0,scale=100:80:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_"
            "inp,setsar=1[pre]"})},
      {"wide source, three tiles centred",
       wide,
       {13408, 80},
       opts("center", 0, "#FFFFFF"),
       "[0:v]scale=3840:80:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:out_color_matrix=bt601:"
       "out_range=tv,setsar=1[s0];[s0]split[a1][b1];[a1][b1]hstack=inputs=2[s1];[s1]split[a2][b2];"
       "[a2][b2]hstack=inputs=2[s2];[s2]crop=11520:80:0:0,pad=13408:80:944:0:color=0xFFFFFF[pre]"},
  };
  // Each case checks the whole graph string through to the [pre] label, which the command-line
  // builder extends later.
  for (const auto& c : cases) EXPECT_EQ(FilterGraph(c.src, c.out, c.o), c.want) << c.name;
}

// ---- encoder and output arguments ----

Args h264Args(const char* rate, const char* buffer, const char* gop) {
  // Expected H.264 arguments: the bit rate also serves as maxrate, and the colour tags always
  // claim SMPTE 170M in TV range, matching the bt601/tv conversion in the graph.
  return {"-c:v",       "libx264",   "-profile:v",  "main",      "-preset",          "slow",
          "-b:v",       rate,        "-maxrate",    rate,        "-bufsize",         buffer,
          "-g",         gop,         "-bf",         "2",         "-color_primaries", "smpte170m",
          "-color_trc", "smpte170m", "-colorspace", "smpte170m", "-color_range",     "tv"};
}

// Traced values: a bit rate of 0 or below falls back to 10 Mbps. The buffer is twice the rate, and
// 1.0009 Mbps gives 1000k and 2001k, so fractions of a kbit are dropped after the doubling. The
// GOP is the rate rounded to a whole number of frames, so 12.5 gives 13 and 29.97 gives 30.
TEST(VideoCodecArgs, BitRateBufferAndKeyframes) {
  struct Case {
    double fps;
    double mbps;
    Args want;
  } cases[] = {
      {25, 0, h264Args("10000k", "20000k", "25")},    {25, -3, h264Args("10000k", "20000k", "25")},
      {50, 2.5, h264Args("2500k", "5000k", "50")},    {29.97, 10, h264Args("10000k", "20000k", "30")},
      {12.5, 10, h264Args("10000k", "20000k", "13")}, {23.976, 1.0009, h264Args("1000k", "2001k", "24")},
      {30, 40, h264Args("40000k", "80000k", "30")},
  };
  // Only BitrateMbps is set, so every other option stays at its default.
  for (const auto& c : cases) {
    Options o;
    o.BitrateMbps = c.mbps;
    EXPECT_EQ(videoCodecArgs(c.fps, o), c.want) << c.fps << " fps, " << c.mbps << " Mbps";
  }
}

// Flattens argument groups in order so expected command lines can be assembled from the shared
// pieces.
Args join(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Expected arguments for a HAP file, chosen whenever the codec passed is "hap".
const Args kHap = {"-c:v", "hap", "-format", "hap", "-chunks", "4", "-compressor", "snappy"};
// AAC is the default sound; PCM appears only where a timecode goes into a .mov container (HAP is
// always .mov).
const Args kAAC = {"-c:a", "aac", "-b:a", "320k", "-ar", "48000", "-ac", "2"};
const Args kPCM = {"-c:a", "pcm_s24le", "-ar", "48000", "-ac", "2"};

TEST(OutputArgs, CodecSoundTimecodeLengthAndContainer) {
  // Builds options with only the length and timecode fields set.
  auto o = [](double duration, bool tc, std::string start = "10:00:00:00") {
    Options x;
    x.Duration = duration;
    x.TC = tc;
    x.TCStart = std::move(start);
    return x;
  };
  const Args h264 = h264Args("10000k", "20000k", "25");
  // In every case the output path is the last argument.
  struct Case {
    const char* name;
    const char* codec;
    std::string path;
    double fps;
    std::string filter;
    Options opt;
    Args want;
  } cases[] = {
      {"mp4 without timecode", "h264", "/o/a.mp4", 25, "", o(30, false),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264,
             kAAC,
             {"-t", "30.000", "-movflags", "+faststart", "-brand", "mp42", "/o/a.mp4"}})},
      {"mov with timecode: 24-bit sound and a timecode track", "h264", "/o/a.mov", 25, "", o(12.5, true),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264,
             kPCM,
             {"-timecode", "10:00:00:00", "-t", "12.500", "-movflags", "+faststart", "/o/a.mov"}})},
      {"upper-case .MOV counts as mov", "h264", "/o/a.MOV", 25, "", o(0, true),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264,
             kPCM,
             {"-timecode", "10:00:00:00", "-shortest", "-movflags", "+faststart", "/o/a.MOV"}})},
      {"mp4 with timecode keeps AAC", "h264", "/o/a.MP4", 25, "", o(0, true),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264,
             kAAC,
             {"-timecode", "10:00:00:00", "-shortest", "-movflags", "+faststart", "-brand", "mp42",
              "/o/a.MP4"}})},
      {"hap with timecode", "hap", "/o/a_HAP.mov", 25, "", o(0, true),
       join({{"-map", "[h]", "-map", "[aud1]"},
             kHap,
             kPCM,
             {"-timecode", "10:00:00:00", "-shortest", "-movflags", "+faststart", "/o/a_HAP.mov"}})},
      {"hap without timecode gets AAC", "hap", "/o/a_HAP.mov", 25, "", o(5, false),
       join({{"-map", "[h]", "-map", "1:a:0"},
             kHap,
             kAAC,
             {"-t", "5.000", "-movflags", "+faststart", "/o/a_HAP.mov"}})},
      {"extra filter, drop-frame timecode", "h264", "/o/a.mp4", 29.97, "format=yuv420p",
       o(0, true, "00:00:59:28"),
       join({{"-map", "0:v", "-map", "[aud0]", "-vf", "format=yuv420p"},
             h264Args("10000k", "20000k", "30"),
             kAAC,
             {"-timecode", "00:00:59;28", "-shortest", "-movflags", "+faststart", "-brand", "mp42",
              "/o/a.mp4"}})},
      {"50 fps doubles the timecode's frames", "h264", "/o/a.mov", 50, "", o(1, true, "10:00:00:12"),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264Args("10000k", "20000k", "50"),
             kPCM,
             {"-timecode", "10:00:00:24", "-t", "1.000", "-movflags", "+faststart", "/o/a.mov"}})},
      // The muxer's rate keeping once added a 271st frame to a 270-frame AVI.
      {"own length at a set rate takes the graph's frames as they are", "h264", "/o/a.mov", 25, "",
       [] {
         Options x;
         x.FPS = 25;
         return x;
       }(),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264,
             kAAC,
             {"-shortest", "-fps_mode", "passthrough", "-movflags", "+faststart", "/o/a.mov"}})},
      {"an unreadable start gives no container timecode", "h264", "/o/a.mov", 25, "",
       o(0, true, "ten o'clock"),
       join({{"-map", "[v]", "-map", "1:a:0"},
             h264,
             kPCM,
             {"-shortest", "-movflags", "+faststart", "/o/a.mov"}})},
  };
  // The video and audio map labels are read back from the expected list, at indices 1 and 3, so
  // each case states them only once.
  for (const auto& c : cases) {
    std::string vmap = c.want[1];
    std::string amap = c.want[3];
    EXPECT_EQ(outputArgs(c.codec, c.path, vmap, amap, c.fps, c.filter, c.opt), c.want) << c.name;
  }
}

// The requested 30 s is longer than the 10 s source, so both inputs carry -stream_loop -1. The
// sound is mapped from the second input as 1:a:0, and the graph ends with a yuv420p step labelled
// [v].
TEST(EncodeArgs, RibbonWithSoundThirtySecondsMP4) {
  VideoInfo src = fullHD();
  Options o = opts("center");
  o.Duration = 30;
  o.BitrateMbps = 10;
  // prepareAudio must succeed before EncodeArgs, since the command is built from its inputs and
  // maps.
  auto audio = prepareAudio(src, 1, 25, o);
  ASSERT_TRUE(audio) << audio.error().message;
  // The second field is the HAP path; left empty, no HAP branch or output is built.
  Outputs files{"/media/show/Intro_13408x80.mp4", ""};
  const Args want = {
      "-hide_banner",
      "-nostdin",
      "-y",
      "-progress",
      "pipe:1",
      "-nostats",
      "-stream_loop",
      "-1",
      "-i",
      "/media/show/Intro.mp4",
      "-stream_loop",
      "-1",
      "-i",
      "/media/show/Intro.mp4",
      "-filter_complex",
      cat({kTile142, ",fps=25[s0]", kSevenDoublings,
           ";[s7]crop=13348:80:0:0,pad=13408:80:30:0:color=0x000000[pre];[pre]format=yuv420p[v]"}),
      "-map",
      "[v]",
      "-map",
      "1:a:0",
      "-c:v",
      "libx264",
      "-profile:v",
      "main",
      "-preset",
      "slow",
      "-b:v",
      "10000k",
      "-maxrate",
      "10000k",
      "-bufsize",
      "20000k",
      "-g",
      "25",
      "-bf",
      "2",
      "-color_primaries",
      "smpte170m",
      "-color_trc",
      "smpte170m",
      "-colorspace",
      "smpte170m",
      "-color_range",
      "tv",
      "-c:a",
      "aac",
      "-b:a",
      "320k",
      "-ar",
      "48000",
      "-ac",
      "2",
      "-t",
      "30.000",
      "-movflags",
      "+faststart",
      "-brand",
      "mp42",
      "/media/show/Intro_13408x80.mp4"};
  // Compared whole, so the order of inputs, graph, maps, codec, sound and container options is
  // fixed.
  EXPECT_EQ(EncodeArgs(src, {13408, 80}, files, *audio, o), want);
}

// Sound setups made by hand, as prepareAudio lays them out.
AudioSetup silentSetup(int files) {
  // One silent lavfi input after the source, mapped as 1:a:0 once per file.
  AudioSetup a;
  a.inputs = {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"};
  a.maps.assign(files, "1:a:0");
  return a;
}

// The graph is a placeholder word: EncodeArgs only appends it after the video graph, so its
// content is never checked. The two map labels feed the H.264 and HAP files in that order.
AudioSetup timecodeSetup() {
  AudioSetup a;
  a.inputs = {"-i", "/s.mp4", "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", "/tmp/ltc.pcm"};
  a.graph = "AUDIO,asplit=2[aud0][aud1]";
  a.maps = {"[aud0]", "[aud1]"};
  return a;
}

// A 320 × 90 ribbon from 160 px tiles needs one doubling and an exact crop.
TEST(EncodeArgs, BranchesForEachFileSet) {
  VideoInfo src = fullHD("/s.mp4");
  src.fps = 0;  // no rate of its own: 30
  Options o = opts("cut", 0);
  const std::string graph =
      "[0:v]scale=160:90:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:"
      "out_color_matrix=bt601:out_range=tv,setsar=1[s0];[s0]split[a1][b1];"
      "[a1][b1]hstack=inputs=2[s1];[s1]crop=320:90:0:0[pre]";
  const std::string toRGBA =
      "scale=in_color_matrix=bt601:in_range=tv:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,"
      "format=rgba[h]";
  // With no length set the source is read once, so no -stream_loop appears.
  const Args head = {"-hide_banner", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-i", "/s.mp4"};
  const Args silent = {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"};
  const Args tcInputs = timecodeSetup().inputs;
  const Args h264 = h264Args("10000k", "20000k", "30");
  // No length is set, so every file ends with -shortest.
  const Args tail = {"-shortest", "-movflags", "+faststart"};

  struct Case {
    const char* name;
    Outputs files;
    AudioSetup audio;
    bool tc;
    Args want;
  };
  std::vector<Case> cases;
  // Only the first audio map is used when there is a single file. HAP takes the bt601 TV-range
  // frames back to RGBA under the label [h].
  cases.push_back({"hap only takes the first map and RGBA",
                   {"", "/o/s_HAP.mov"},
                   silentSetup(1),
                   false,
                   join({head,
                         silent,
                         {"-filter_complex", graph + ";[pre]" + toRGBA},
                         {"-map", "[h]", "-map", "1:a:0"},
                         kHap,
                         kAAC,
                         tail,
                         {"/o/s_HAP.mov"}})});
  // Both files share one decode: [pre] is split into an H.264 branch and a HAP branch, and the
  // audio graph follows the video graph. Each file carries its own timecode, and only the .mov HAP
  // file gets PCM sound.
  cases.push_back(
      {"both: one decode, two branches, one sound copy each",
       {"/o/s.mp4", "/o/s_HAP.mov"},
       timecodeSetup(),
       true,
       join({head,
             tcInputs,
             {"-filter_complex", graph + ";[pre]split=2[pm][ph];[pm]format=yuv420p[v];[ph]" + toRGBA +
                                     ";AUDIO,asplit=2[aud0][aud1]"},
             {"-map", "[v]", "-map", "[aud0]"},
             h264,
             kAAC,
             {"-timecode", "01:02:03:04", "-shortest", "-movflags", "+faststart", "-brand", "mp42",
              "/o/s.mp4"},
             {"-map", "[h]", "-map", "[aud1]"},
             kHap,
             kPCM,
             {"-timecode", "01:02:03:04", "-shortest", "-movflags", "+faststart", "/o/s_HAP.mov"}})});
  // A .mov without timecode keeps AAC and gets no -brand, which is written only for .mp4 paths.
  cases.push_back({"mov only",
                   {"/o/s.mov", ""},
                   silentSetup(1),
                   false,
                   join({head,
                         silent,
                         {"-filter_complex", graph + ";[pre]format=yuv420p[v]"},
                         {"-map", "[v]", "-map", "1:a:0"},
                         h264,
                         kAAC,
                         tail,
                         {"/o/s.mov"}})});
  // Every case uses the same start, but -timecode appears only where TC is set.
  for (auto& c : cases) {
    Options x = o;
    x.TC = c.tc;
    x.TCStart = "01:02:03:04";
    EXPECT_EQ(EncodeArgs(src, {320, 90}, c.files, c.audio, x), c.want) << c.name;
  }
}

// ---- real encodes ----

// ffprobe's description of a file: streams and format.
Json probe(const std::string& path) {
  // Asks ffprobe for JSON describing every stream and the container.
  auto r =
      runCapture(test::ffprobePath(), {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
  // On failure this reports and returns an empty object, so the checks that follow fail with
  // messages instead of crashing.
  EXPECT_TRUE(r && r->status == 0) << path << ": " << (r ? r->err : r.error().message);
  if (!r || r->status != 0) return Json::object();
  auto j = parseJson(r->out);
  EXPECT_TRUE(j) << r->out;
  return j ? *j : Json::object();
}

// A probe without a streams array gives an empty list.
std::vector<Json> streamsOf(const Json& p, std::string_view type) {
  std::vector<Json> out;
  if (!p.contains("streams")) return out;
  for (const auto& s : p["streams"]) {
    if (s.value("codec_type", "") == type) out.push_back(s);
  }
  return out;
}

// A missing tags object or key gives "", which is what Expect uses for "no timecode".
std::string tag(const Json& j, const char* key) {
  if (!j.contains("tags") || !j["tags"].contains(key)) return "";
  return j["tags"][key].get<std::string>();
}

// ffprobe writes durations as strings; a missing one counts as 0.
double seconds(const Json& j) { return std::stod(j.value("duration", "0")); }

// What a venue checks of one delivered file.
struct Expect {
  int w, h;
  std::string rate;           // r_frame_rate
  // Checked for the video stream, the audio stream and the container alike.
  double length;              // seconds, within 0.1
  std::string codec;          // "h264" or "hap"
  std::string audio;          // "aac" or "pcm_s24le"
  std::string timecode = "";  // the timecode tag and track; empty: none
};

// Exactly one video and one audio stream are required. A timecode also requires exactly one tmcd
// data stream, and without one there may be no data stream at all.
void checkFile(const std::string& path, const Expect& e) {
  SCOPED_TRACE(path);
  ASSERT_TRUE(fs::exists(path));
  Json p = probe(path);
  auto video = streamsOf(p, "video");
  auto audio = streamsOf(p, "audio");
  auto data = streamsOf(p, "data");
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  const Json& v = video[0];
  EXPECT_EQ(v.value("width", 0), e.w);
  EXPECT_EQ(v.value("height", 0), e.h);
  EXPECT_EQ(v.value("r_frame_rate", ""), e.rate);
  // Requiring avg_frame_rate to equal r_frame_rate checks that the rate is constant.
  EXPECT_EQ(v.value("avg_frame_rate", ""), e.rate);
  // A missing aspect ratio counts as square pixels.
  EXPECT_EQ(v.value("sample_aspect_ratio", "1:1"), "1:1");
  EXPECT_EQ(v.value("codec_name", ""), e.codec);
  if (e.codec == "h264") {
    EXPECT_EQ(v.value("profile", ""), "Main");
    EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(v.value("color_range", ""), "tv");
    EXPECT_EQ(v.value("color_space", ""), "smpte170m");
    EXPECT_EQ(v.value("color_transfer", ""), "smpte170m");
    EXPECT_EQ(v.value("color_primaries", ""), "smpte170m");
  } else {
    EXPECT_EQ(v.value("codec_tag_string", ""), "Hap1");
  }
  EXPECT_NEAR(seconds(v), e.length, 0.1);
  EXPECT_NEAR(seconds(p["format"]), e.length, 0.1);

  const Json& a = audio[0];
  EXPECT_EQ(a.value("codec_name", ""), e.audio);
  EXPECT_EQ(a.value("sample_rate", ""), "48000");
  // Every delivered file must be stereo, even when the source is mono or silent.
  EXPECT_EQ(a.value("channels", 0), 2);
  EXPECT_NEAR(seconds(a), e.length, 0.1);

  EXPECT_EQ(tag(v, "timecode"), e.timecode);
  if (e.timecode.empty()) {
    EXPECT_TRUE(data.empty());
  } else {
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].value("codec_tag_string", ""), "tmcd");
  }
  // Only lower-case .mp4 names are checked for the brand.
  if (path.ends_with(".mp4")) {
    EXPECT_EQ(tag(p["format"], "major_brand"), "mp42");
  }
}

// Small clips: 320 × 180, 2 s at 25 fps, with stereo sound, mono sound or none.
VideoInfo smallClip(const std::string& sound) {
  // The source is built by ffmpeg from lavfi test patterns; "none" adds no sound input.
  Args args = {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2"};
  if (sound == "stereo") args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:d=2", "-ac", "2"});
  if (sound == "mono") args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=660:d=2", "-ac", "1"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // -shortest trims the encoded sine to the 2 s of picture.
  if (sound != "none") args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  VideoInfo v;
  v.path = test::clip("encode-320x180-" + sound + ".mp4", args);
  v.name = fs::path(v.path).filename().string();
  v.width = 320;
  v.height = 180;
  v.fps = 25;
  v.duration = 2;
  v.hasAudio = sound != "none";
  // The mono flag lets the encode know to widen the sound to stereo.
  v.mono = sound == "mono";
  return v;
}

struct RealCase {
  const char* name;
  std::string sound;  // of the source
  Size out;
  std::string fit;
  std::string format;
  double fps;
  double duration;
  bool tc;
  // Each entry is checked against the path at the same index, after empty paths are dropped; the
  // count must match the files actually written.
  std::vector<Expect> want;  // the H.264 file first, then the HAP file
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class EncodeReal : public testing::TestWithParam<RealCase> {};

TEST_P(EncodeReal, WritesWhatTheVenueExpects) {
  const RealCase& c = GetParam();
  VideoInfo src = smallClip(c.sound);
  auto dir = test::tempDir(std::string("encode-") + c.name);
  Options o;
  o.Fit = fitOf(c.fit);
  o.Format = formatOf(c.format);
  o.FPS = c.fps;
  o.Duration = c.duration;
  o.TC = c.tc;
  o.TCStart = "10:00:00:00";
  o.BitrateMbps = 2;
  // The suffix goes into the names OutputFiles builds, so timecode cases write differently named
  // files.
  o.Suffix = c.tc ? "_TC" : "";
  Outputs files = OutputFiles(dir + "/" + fs::path(src.path).filename().string(), c.out, o);
  std::vector<double> progress;
  std::string ffmpeg = test::ffmpegPath();
  auto st = Encode(
      {}, ffmpeg, src, c.out, [&](double f) { progress.push_back(f); }, o, files);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1);

  std::vector<std::string> paths;
  if (!files.H264.empty()) paths.push_back(files.H264);
  if (!files.HAP.empty()) paths.push_back(files.HAP);
  ASSERT_EQ(paths.size(), c.want.size());
  for (size_t i = 0; i < paths.size(); ++i) checkFile(paths[i], c.want[i]);
}

// The cases cover fps 0 (keep the source's 25), NTSC 29.97, 50 fps, lengths shorter and longer
// than the 2 s source, and each format. HAP gets PCM only with timecode; without it, silent
// sources still deliver AAC.
INSTANTIATE_TEST_SUITE_P(
    Targets, EncodeReal,
    testing::Values(
        RealCase{
            "mp4", "stereo", {400, 40}, "center", "mp4", 25, 0, false, {{400, 40, "25/1", 2, "h264", "aac"}}},
        RealCase{"mov-timecode",
                 "stereo",
                 {400, 40},
                 "cut",
                 "mov",
                 30,
                 3,
                 true,
                 {{400, 40, "30/1", 3, "h264", "pcm_s24le", "10:00:00:00"}}},
        // The stretched seamless row once came out tagged with non-square
        // pixels, which players honour by rescaling the ribbon.
        RealCase{"mp4-timecode-mono",
                 "mono",
                 {200, 40},
                 "wrap",
                 "mp4",
                 0,
                 0,
                 true,
                 {{200, 40, "25/1", 2, "h264", "aac", "10:00:00:00"}}},
        RealCase{"both-silent-ntsc",
                 "none",
                 {400, 40},
                 "center",
                 "both",
                 29.97,
                 1.5,
                 false,
                 {{400, 40, "30000/1001", 1.5, "h264", "aac"}, {400, 40, "30000/1001", 1.5, "hap", "aac"}}},
        RealCase{"both-timecode-50",
                 "stereo",
                 {400, 40},
                 "wrap",
                 "both",
                 50,
                 0,
                 true,
                 {{400, 40, "50/1", 2, "h264", "aac", "10:00:00:00"},
                  {400, 40, "50/1", 2, "hap", "pcm_s24le", "10:00:00:00"}}},
        RealCase{"hap-silent",
                 "none",
                 {64, 16},
                 "center",
                 "hap",
                 0,
                 0,
                 false,
                 {{64, 16, "25/1", 2, "hap", "aac"}}},
        // Both files from one repeated loop of the source, each with its sound.
        RealCase{"both-looped-timecode",
                 "stereo",
                 {400, 40},
                 "center",
                 "both",
                 25,
                 4.5,
                 true,
                 {{400, 40, "25/1", 4.5, "h264", "aac", "10:00:00:00"},
                  {400, 40, "25/1", 4.5, "hap", "pcm_s24le", "10:00:00:00"}}}),
    [](const testing::TestParamInfo<RealCase>& i) {
      // gtest parameter names allow only letters, digits and underscores, so the hyphens become
      // underscores.
      std::string n = i.param.name;
      for (char& ch : n) {
        if (ch == '-') ch = '_';
      }
      return n;
    });

TEST(Encode, RealRibbon13408x80) {
  // A 640 × 360 source gives the same 142 px tile as a full-HD one.
  VideoInfo src;
  // 360 px high, so 640 × 80 / 360 = 142.2 gives the same 142 px tile, 94 whole tiles and a 30 px
  // pad on each side in the background colour.
  src.path = test::clip("encode-640x360-stereo.mp4",
                        {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1",
                         "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  src.width = 640;
  src.height = 360;
  src.fps = 25;
  src.duration = 1;
  src.hasAudio = true;
  auto dir = test::tempDir("encode-13408");
  Options o = opts("center", 25, "#336699");
  o.Duration = 1;
  Outputs files{dir + "/ribbon_13408x80.mp4", ""};
  // No progress callback is passed, so Encode must also work with a null one.
  auto st = Encode({}, test::ffmpegPath(), src, {13408, 80}, nullptr, o, files);
  ASSERT_TRUE(st) << st.error().message;
  checkFile(files.H264, {13408, 80, "25/1", 1, "h264", "aac"});
}

// Temporary timecode files now in `dir`.
std::vector<std::string> timecodeFiles(const std::string& dir) {
  // Only names with the prefix are counted, so other files in the folder do not disturb the
  // checks.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.starts_with("vistrope-ltc-")) out.push_back(name);
  }
  return out;
}

// Runs `body` with the temporary folder set to a fresh folder of its own, so
// that the timecode files an encode makes can be watched.
class PrivateTemp : public testing::Test {
 protected:
  // Declared before temp_ so it is initialised first; temp_ takes it as the folder to switch to.
  std::string tmp_ = test::tempDir("encode-tmpdir");
  test::ScopedTempFolder temp_{tmp_};
};

// With timecode on, a timecode file exists in the temporary folder while ffmpeg runs.
TEST_F(PrivateTemp, CancellingKillsFFmpegAndRemovesTheTimecodeFile) {
  VideoInfo src = smallClip("stereo");
  auto dir = test::tempDir("encode-cancel");
  Options o = opts("center");
  // The length is far longer than the moment of the cancel.
  o.Duration = 60;  // far longer than the moment of the cancel
  o.TC = true;
  std::stop_source stop;
  // Written from the progress callback and read after Encode returns.
  std::atomic<bool> sawFile = false;
  auto st = Encode(stop.get_token(), test::ffmpegPath(), src, {400, 40},
                   [&](double f) {
                     // The first progress below 1 records whether the timecode file is present,
                     // then asks to stop.
                     if (f < 1) {
                       sawFile = !timecodeFiles(tmp_).empty();
                       stop.request_stop();
                     }
                   },
                   o, {dir + "/out.mov", ""});
  // A cancelled encode fails with the message "cancelled", leaves no timecode file behind and
  // leaves no child process running.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cancelled");
  EXPECT_TRUE(sawFile);
  EXPECT_TRUE(timecodeFiles(tmp_).empty());
  EXPECT_TRUE(test::childPids().empty());
}

// The same options run three times. Each step changes only what it names, and each must fail
// without leaving a timecode file.
TEST_F(PrivateTemp, FailuresReportAndRemoveTheTimecodeFile) {
  VideoInfo src = smallClip("stereo");
  auto dir = test::tempDir("encode-fail");
  Options o = opts("center");
  o.TC = true;

  // ffmpeg itself fails: the source has gone.
  VideoInfo gone = src;
  gone.path = dir + "/missing.mp4";
  auto st = Encode({}, test::ffmpegPath(), gone, {400, 40}, nullptr, o, {dir + "/a.mov", ""});
  ASSERT_FALSE(st);
  // The error must carry ffmpeg's own message, which names the missing source.
  EXPECT_TRUE(st.error().message.starts_with("ffmpeg failed: ")) << st.error().message;
  EXPECT_NE(st.error().message.find("missing.mp4"), std::string::npos) << st.error().message;
  EXPECT_TRUE(timecodeFiles(tmp_).empty());

  // A bad start timecode stops the encode before ffmpeg runs.
  o.TCStart = "10:00:00";
  st = Encode({}, test::ffmpegPath(), src, {400, 40}, nullptr, o, {dir + "/b.mov", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "timecode \"10:00:00\" should look like 10:00:00:00");
  EXPECT_FALSE(fs::exists(dir + "/b.mov"));
  EXPECT_TRUE(timecodeFiles(tmp_).empty());

  // Nothing to write.
  o.TCStart = "";
  st = Encode({}, test::ffmpegPath(), src, {400, 40}, nullptr, o, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no output file to write");
}

}  // namespace
}  // namespace gb
