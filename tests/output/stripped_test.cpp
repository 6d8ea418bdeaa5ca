/*
 * Checks the 1920 × 1080 stripped copy of a wide render: its file name, how many 1920 px rows a
 * width needs and whether they fit, the ffmpeg filter graph that crops each row onto a black
 * canvas, and the full ffmpeg argument list. The later tests run real encodes with the test ffmpeg
 * and ffprobe. probe and stream read the streams of the result, firstFrame decodes its first
 * picture to rgb24 so expectColour can sample pixels, and checkStrippedFile asserts the format
 * every stripped file shares. makeStripped is fed a generated colour ribbon and a HAP file
 * rendered by Encode.
 */
#include "output/stripped.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clips.h"
#include "output/encode.h"
#include "process/child.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(StrippedName, FollowsTheRenderedFile) {
  struct Case {
    const char* h264;
    const char* hap;
    const char* format;
    const char* want;
  } cases[] = {
      {"/v/Video_13408x80.mp4", "", "mp4", "/v/Video_13408x80_STRIPPED_1920x1080.mp4"},
      {"", "/v/Video_13408x80_HAP.mov", "hap", "/v/Video_13408x80_STRIPPED_1920x1080.mov"},
      {"/v/Video_13408x80.mp4", "/v/Video_13408x80_HAP.mov", "both",
       "/v/Video_13408x80_STRIPPED_1920x1080.mp4"},
      {"/v/Video_TL-1_TC.mov", "", "mov", "/v/Video_TL-1_TC_STRIPPED_1920x1080.mov"},
      {"C:\\clips.2024\\Video", "", "mp4", "C:\\clips.2024\\Video_STRIPPED_1920x1080.mp4"},
      {"", "/v/odd.mov", "hap", "/v/odd.mov_STRIPPED_1920x1080.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(strippedName(c.h264, c.hap, formatOf(c.format)), c.want) << c.want;
}

// Rows are the width divided by 1920, rounded up: 13408 / 1920 = 6.98 gives 7, 32768 gives 18, and
// a 16 px width still takes one row. The rows fit when rows × height is at most 1080, so 3 × 360
// and 18 × 60 land exactly on 1080 and pass, while 7 × 160 = 1120 and 4 × 288 = 1152 do not. The
// note speaks of 1920 px rows even for the 16 px width.
TEST(StripNote, RowsAndWhetherTheyFit) {
  struct Case {
    Size out;
    int rows;
    bool fits;
    const char* note;
  } cases[] = {
      {{1920, 80}, 1, true, "Also saved as 1920 × 1080 stripped: 1 row of 1920 px from the top left"},
      {{16, 16}, 1, true, "Also saved as 1920 × 1080 stripped: 1 row of 1920 px from the top left"},
      {{1922, 80}, 2, true, "Also saved as 1920 × 1080 stripped: 2 rows of 1920 px from the top left"},
      {{3840, 540}, 2, true, "Also saved as 1920 × 1080 stripped: 2 rows of 1920 px from the top left"},
      {{3842, 360}, 3, true, "Also saved as 1920 × 1080 stripped: 3 rows of 1920 px from the top left"},
      {{13408, 80}, 7, true, "Also saved as 1920 × 1080 stripped: 7 rows of 1920 px from the top left"},
      {{13408, 160}, 7, false, "No 1920 × 1080 stripped version: it needs 7 rows of 160 px, more than 1080"},
      {{7680, 288}, 4, false, "No 1920 × 1080 stripped version: it needs 4 rows of 288 px, more than 1080"},
      {{32768, 60}, 18, true, "Also saved as 1920 × 1080 stripped: 18 rows of 1920 px from the top left"},
  };
  for (const auto& c : cases) {
    // Each row of the table runs three checks, so the size is named in any failure.
    SCOPED_TRACE(testing::Message() << c.out.w << "x" << c.out.h);
    EXPECT_EQ(strippedRows(c.out.w), c.rows);
    EXPECT_EQ(stripFits(c.out), c.fits);
    EXPECT_EQ(stripNote(c.out), c.note);
  }
}

// Each row is a split copy of the input cropped at x = row × 1920 and overlaid at y = row ×
// height, chaining canvases b0, b1 and so on. The last crop is only as wide as what is left: 13408
// − 6 × 1920 = 1888 px, or 3842 − 2 × 1920 = 2 px. The canvas rate for 29.97 is written as the
// fraction 30000/1001, and shortest=1 ends each overlay with the input rather than with the colour
// source.
TEST(StrippedGraph, StacksRowsOnABlackCanvas) {
  struct Case {
    Size out;
    double fps;
    std::string want;
  } cases[] = {
      {{13408, 80},
       25,
       "color=c=black:s=1920x1080:r=25[b0];[0:v]setsar=1,split=7[s0][s1][s2][s3][s4][s5][s6];"
       "[s0]crop=1920:80:0:0[c0];[b0][c0]overlay=x=0:y=0:shortest=1[b1];"
       "[s1]crop=1920:80:1920:0[c1];[b1][c1]overlay=x=0:y=80:shortest=1[b2];"
       "[s2]crop=1920:80:3840:0[c2];[b2][c2]overlay=x=0:y=160:shortest=1[b3];"
       "[s3]crop=1920:80:5760:0[c3];[b3][c3]overlay=x=0:y=240:shortest=1[b4];"
       "[s4]crop=1920:80:7680:0[c4];[b4][c4]overlay=x=0:y=320:shortest=1[b5];"
       "[s5]crop=1920:80:9600:0[c5];[b5][c5]overlay=x=0:y=400:shortest=1[b6];"
       "[s6]crop=1888:80:11520:0[c6];[b6][c6]overlay=x=0:y=480:shortest=1[b7];"
       "[b7]format=yuv420p[v]"},
      {{1920, 80},
       29.97,
       "color=c=black:s=1920x1080:r=30000/1001[b0];[0:v]setsar=1,split=1[s0];"
       "[s0]crop=1920:80:0:0[c0];[b0][c0]overlay=x=0:y=0:shortest=1[b1];[b1]format=yuv420p[v]"},
      {{3842, 360},
       50,
       "color=c=black:s=1920x1080:r=50[b0];[0:v]setsar=1,split=3[s0][s1][s2];"
       "[s0]crop=1920:360:0:0[c0];[b0][c0]overlay=x=0:y=0:shortest=1[b1];"
       "[s1]crop=1920:360:1920:0[c1];[b1][c1]overlay=x=0:y=360:shortest=1[b2];"
       "[s2]crop=2:360:3840:0[c2];[b2][c2]overlay=x=0:y=720:shortest=1[b3];[b3]format=yuv420p[v]"},
  };
  for (const auto& c : cases) EXPECT_EQ(strippedGraph(c.out, c.fps), c.want) << c.out.w << "x" << c.out.h;
}

TEST(StrippedArgs, CopiesTheSoundAndWritesTheTimecodeAgain) {
  VideoInfo src;
  src.path = "/v/Video.mp4";
  src.fps = 25;
  src.duration = 10;
  // H.264 Main at 10 Mb/s capped, one keyframe every 25 frames and SD colour tags. The same list
  // is expected whatever the timecode settings are.
  const Args h264 = {"-c:v",       "libx264",   "-profile:v",  "main",      "-preset",          "slow",
                     "-b:v",       "10000k",    "-maxrate",    "10000k",    "-bufsize",         "20000k",
                     "-g",         "25",        "-bf",         "2",         "-color_primaries", "smpte170m",
                     "-color_trc", "smpte170m", "-colorspace", "smpte170m", "-color_range",     "tv"};
  const Size out{1920, 80};
  const std::string graph = strippedGraph(out, 25);
  // Every expected list begins the same way, apart from the input path. The graph is built once
  // for 1920 × 80 at 25 fps, and 0:a? makes the sound optional before -c:a copy passes it through
  // untouched.
  auto head = [&](const std::string& input) {
    return Args{"-hide_banner",    "-nostdin", "-y",   "-progress", "pipe:1", "-nostats", "-i",   input,
                "-filter_complex", graph,      "-map", "[v]",       "-map",   "0:a?",     "-c:a", "copy"};
  };
  // Concatenates argument lists in order, so each case reads as head, codec settings and tail.
  auto join = [](std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };

  Options plain;
  plain.Duration = 30;  // the length comes from the input; no -t here
  // An .mp4 output gets -r, +faststart and then -brand mp42 after the codec settings, and nothing
  // else before the output path.
  EXPECT_EQ(strippedArgs(src, out, "/v/Video_1920x80.mp4", plain, "/v/Video_1920x80_STRIPPED_1920x1080.mp4"),
            join({head("/v/Video_1920x80.mp4"),
                  h264,
                  {"-r", "25", "-movflags", "+faststart", "-brand", "mp42",
                   "/v/Video_1920x80_STRIPPED_1920x1080.mp4"}}));

  // With timecode on and a readable start, -timecode comes before -r, and a .mov output gets no
  // -brand.
  Options tc;
  tc.TC = true;
  tc.TCStart = "10:00:00:00";
  EXPECT_EQ(
      strippedArgs(src, out, "/v/Video_1920x80_TC_HAP.mov", tc, "/v/Video_1920x80_TC_STRIPPED_1920x1080.mov"),
      join({head("/v/Video_1920x80_TC_HAP.mov"),
            h264,
            {"-timecode", "10:00:00:00", "-r", "25", "-movflags", "+faststart",
             "/v/Video_1920x80_TC_STRIPPED_1920x1080.mov"}}));

  tc.TCStart = "not a time";  // no container timecode
  // The brand is chosen by the output's extension without regard to case, so out.MP4 still gets
  // mp42.
  EXPECT_EQ(strippedArgs(src, out, "/v/in.mov", tc, "/v/out.MP4"),
            join({head("/v/in.mov"),
                  h264,
                  {"-r", "25", "-movflags", "+faststart", "-brand", "mp42", "/v/out.MP4"}}));
}

// Seven rows of 160 px need 1120 px, so makeStripped refuses. Its message is stripNote's text with
// a lower-case first letter, and no output file is left behind.
TEST(MakeStripped, RefusesRowsThatDoNotFit) {
  auto dir = test::tempDir("stripped-refuse");
  VideoInfo src;
  src.fps = 25;
  auto st = makeStripped({}, test::ffmpegPath(), src, {13408, 160}, dir + "/in.mp4", Options{},
                         dir + "/out.mp4", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no 1920 × 1080 stripped version: it needs 7 rows of 160 px, more than 1080");
  EXPECT_FALSE(fs::exists(dir + "/out.mp4"));
}

// ---- real encodes ----

Json probe(const std::string& path) {
  // Runs ffprobe for all streams and the container as JSON. A failed run or unparsable output
  // yields an empty object, so the checks that follow fail on absent fields instead of reading a
  // null result.
  auto r =
      runCapture(test::ffprobePath(), {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
  EXPECT_TRUE(r && r->status == 0) << path << ": " << (r ? r->err : r.error().message);
  if (!r || r->status != 0) return Json::object();
  auto j = parseJson(r->out);
  return j ? *j : Json::object();
}

// Returns the first stream of the given codec_type, or null when there is no streams list or no
// stream of that type. The pointer refers into p, so p must outlive it.
const Json* stream(const Json& p, std::string_view type) {
  if (!p.contains("streams")) return nullptr;
  for (const auto& s : p["streams"]) {
    if (s.value("codec_type", "") == type) return &s;
  }
  return nullptr;
}

// The first frame of a video as rgb24, 1920 × 1080.
struct Frame {
  std::string rgb;
  int w = 1920;
  int h = 1080;
  std::array<int, 3> at(int x, int y) const {
    // Three bytes per pixel, row after row: (1, 0) starts at byte 3 and (0, 1) at byte 5760. There
    // is no bounds check, so x and y must lie inside 1920 × 1080.
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    // Bytes go through unsigned char so values above 127 read as 128 to 255, not as negative
    // numbers where char is signed.
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

Frame firstFrame(const std::string& path) {
  auto r = runCapture(test::ffmpegPath(), {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-frames:v",
                                           "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message);
  Frame f;
  if (r) f.rgb = r->out;
  // A wrong size is reported first. The buffer is then padded or cut to exactly one 1920 × 1080
  // frame, so at() cannot read past its end.
  EXPECT_EQ(f.rgb.size(), 1920u * 1080u * 3u);
  f.rgb.resize(1920u * 1080u * 3u);
  return f;
}

void expectColour(const Frame& f, int x, int y, std::array<int, 3> want) {
  auto got = f.at(x, y);
  for (int c = 0; c < 3; ++c) {
    // A margin of 24 levels per channel allows for the colour shifts of lossy H.264 and the YUV
    // 4:2:0 round trip.
    EXPECT_NEAR(got[c], want[c], 24) << "pixel " << x << "," << y << " channel " << c;
  }
}

void checkStrippedFile(const std::string& path, const std::string& audioCodec, double length,
                       const std::string& timecode) {
  SCOPED_TRACE(path);
  Json p = probe(path);
  const Json* v = stream(p, "video");
  const Json* a = stream(p, "audio");
  // Both a video and an audio stream are required; without this stop, the checks below would
  // dereference null.
  ASSERT_TRUE(v && a);
  // Every stripped file is H.264 Main at 1920 × 1080, 25 fps and yuv420p, with the SD colour tags
  // that strippedArgs sets.
  EXPECT_EQ(v->value("codec_name", ""), "h264");
  EXPECT_EQ(v->value("profile", ""), "Main");
  EXPECT_EQ(v->value("width", 0), 1920);
  EXPECT_EQ(v->value("height", 0), 1080);
  EXPECT_EQ(v->value("r_frame_rate", ""), "25/1");
  EXPECT_EQ(v->value("pix_fmt", ""), "yuv420p");
  EXPECT_EQ(v->value("color_range", ""), "tv");
  EXPECT_EQ(v->value("color_space", ""), "smpte170m");
  EXPECT_EQ(v->value("color_primaries", ""), "smpte170m");
  EXPECT_EQ(v->value("color_transfer", ""), "smpte170m");
  // An absent sample_aspect_ratio counts as square, in line with the setsar=1 in the graph.
  EXPECT_EQ(v->value("sample_aspect_ratio", "1:1"), "1:1");
  // ffprobe's JSON gives the container duration as a string; it must be within 0.1 s of the
  // expected length.
  EXPECT_NEAR(std::stod(p["format"].value("duration", "0")), length, 0.1);
  EXPECT_EQ(a->value("codec_name", ""), audioCodec);
  EXPECT_EQ(a->value("sample_rate", ""), "48000");
  EXPECT_EQ(a->value("channels", 0), 2);
  // An absent tags object or timecode tag reads as empty, which is what a file without timecode
  // must give.
  std::string tc = v->contains("tags") ? (*v)["tags"].value("timecode", "") : "";
  EXPECT_EQ(tc, timecode);
}

// Nine colours, one for each 480 px block of a 4000 × 40 ribbon (the last
// block 160 px): rows 0 and 1 of the stripped picture take four blocks each,
// row 2 the last block.
const std::array<std::array<int, 3>, 9> kBlocks = {{{255, 0, 0},
                                                    {0, 255, 0},
                                                    {0, 0, 255},
                                                    {255, 255, 0},
                                                    {0, 255, 255},
                                                    {255, 0, 255},
                                                    {255, 255, 255},
                                                    {128, 128, 128},
                                                    {255, 128, 0}}};

// Builds nine one-second colour sources 40 px high, eight of them 480 px wide and the last 160,
// joined side by side into 4000 × 40. A one-second 440 Hz tone goes with them as 48 kHz stereo
// AAC. The video is x264 at -qp 0, so the input itself adds no compression loss to the block
// colours.
std::string colourRibbon() {
  std::string g;
  for (size_t i = 0; i < kBlocks.size(); ++i) {
    const auto& c = kBlocks[i];
    g += fmt::format("color=c=0x{:02X}{:02X}{:02X}:s={}x40:r=25:d=1[k{}];", c[0], c[1], c[2],
                     i == 8 ? 160 : 480, i);
  }
  // The input labels for hstack, in block order from left to right.
  for (size_t i = 0; i < kBlocks.size(); ++i) g += fmt::format("[k{}]", i);
  g += "hstack=inputs=9,format=yuv420p[v]";
  return test::clip("stripped-ribbon-4000x40.mp4", {"-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=f=440:d=1",
                                                    "-filter_complex",
                                                    g,
                                                    "-map",
                                                    "[v]",
                                                    "-map",
                                                    "0:a",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-qp",
                                                    "0",
                                                    "-c:a",
                                                    "aac",
                                                    "-ar",
                                                    "48000",
                                                    "-ac",
                                                    "2",
                                                    "-shortest"});
}

// 4000 px needs three rows of 40 px: source x 0 to 1919, 1920 to 3839 and 3840 to 3999, stacked at
// y 0, 40 and 80.
TEST(MakeStripped, RowBandsHoldTheRibbonsSlicesInOrder) {
  const std::string input = colourRibbon();
  auto dir = test::tempDir("stripped-rows");
  VideoInfo src;
  src.fps = 25;
  src.duration = 1;
  Options o;
  o.Format = FileFormat::MP4;
  o.BitrateMbps = 20;
  // The output takes the file name strippedName gives, but sits in the temp folder.
  const std::string out = dir + "/" + fs::path(strippedName(input, "", FileFormat::MP4)).filename().string();
  std::vector<double> progress;
  auto st = makeStripped({}, test::ffmpegPath(), src, {4000, 40}, input, o, out,
                         [&](double f) { progress.push_back(f); });
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_FALSE(progress.empty());
  // The last progress report must be exactly 1, meaning the encode finished.
  EXPECT_EQ(progress.back(), 1);
  checkStrippedFile(out, "aac", 1, "");

  Frame f = firstFrame(out);
  for (int band = 0; band < 3; ++band) {
    // Samples the vertical middle of each 40 px band.
    const int y = band * 40 + 20;
    for (int j = 0; j < 4; ++j) {
      // Band b holds blocks 4b to 4b + 3, and the centre of block j in a band is x = j × 480 +
      // 240. The exception is block 8, the only block of the third row: it is 160 px wide, so its
      // centre is x = 80.
      const int block = band * 4 + j;
      if (block >= 9) break;
      expectColour(f, j * 480 + (block == 8 ? 80 : 240), y, kBlocks[block]);
    }
  }
  const std::array<int, 3> black = {0, 0, 0};
  expectColour(f, 1000, 100, black);  // right of the short last row
  expectColour(f, 960, 140, black);   // below the rows
  expectColour(f, 1900, 1070, black);
}

TEST(MakeStripped, FromAHapFileWithTimecode) {
  // A HAP target with timecode, rendered by Encode, then stripped from its
  // HAP file: H.264 in a .mov, the 24-bit sound copied, the timecode again.
  VideoInfo src;
  // A two-second 320 × 180 test pattern with stereo AAC sound.
  src.path = test::clip("stripped-src-320x180.mp4",
                        {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2",
                         "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  src.width = 320;
  src.height = 180;
  src.fps = 25;
  src.duration = 2;
  src.hasAudio = true;
  auto dir = test::tempDir("stripped-hap");
  Options o;
  o.Fit = FitMode::Center;
  o.Format = FileFormat::HAP;
  o.Background = "#FFFFFF";
  o.TC = true;
  o.TCStart = "10:00:00:00";
  // Only the HAP path is set, so Encode writes the HAP .mov alone.
  Outputs files{"", dir + "/clip_400x40_TC_HAP.mov"};
  auto st = Encode({}, test::ffmpegPath(), src, {400, 40}, nullptr, o, files);
  ASSERT_TRUE(st) << st.error().message;

  // With H264 empty the name comes from the HAP file: its _HAP tail is dropped and _TC is kept.
  const std::string out = strippedName(files.H264, files.HAP, o.Format);
  EXPECT_EQ(out, dir + "/clip_400x40_TC_STRIPPED_1920x1080.mov");
  // makeStripped reads the rendered HAP file, not the source; a 400 px width makes one row.
  st = makeStripped({}, test::ffmpegPath(), src, {400, 40}, files.HAP, o, out, nullptr);
  ASSERT_TRUE(st) << st.error().message;
  // The sound arrives as 24-bit PCM, copied from the HAP file, and the timecode is written again
  // from TCStart.
  checkStrippedFile(out, "pcm_s24le", 2, "10:00:00:00");

  Frame f = firstFrame(out);
  // Tile 71 px, 5 tiles, 22 px of white background at the left end of the one row.
  expectColour(f, 10, 20, {255, 255, 255});
  // x = 395 lies in the white right margin: 22 + 5 × 71 = 377, so x 377 to 399 is background.
  expectColour(f, 395, 20, {255, 255, 255});
  // Below the single 40 px row, and to the right of its 400 px width, the canvas stays black.
  expectColour(f, 200, 60, {0, 0, 0});
  expectColour(f, 600, 20, {0, 0, 0});
}

}  // namespace
}  // namespace gb
