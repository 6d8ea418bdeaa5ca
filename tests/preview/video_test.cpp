// The preview video's filter graph and argument list.
#include "preview/video.h"

#include <gtest/gtest.h>

#include "preview/layout.h"

namespace gb {
namespace {

// Builds an item centred in its slot. Scale and position are left for layoutPreview to fill in.
previewItem item(int w, int h, std::string file) {
  previewItem it;
  it.Size = {w, h};
  it.Mode = FitMode::Center;
  it.file = std::move(file);
  return it;
}

TEST(PreviewVideoGraph, RibbonsPastedWhereTheStillShowsThem) {
  // Input 0, the still, becomes base b0 with square pixels in yuv444p, and every expected graph
  // starts with it.
  const std::string head = "[0:v]format=yuv444p,setsar=1[b0]";
  struct Case {
    const char* name;
    std::vector<previewItem> items;
    std::string want;
  };
  // Expected graph for a 13408 × 80 ribbon. The clip is split into eight copies, r1_0 to r1_7, one
  // for each piece pasted onto the page.
  std::string wide = ";[1:v]setsar=1,format=yuv444p,split=8";
  for (int j = 0; j < 8; ++j) wide += fmt::format("[r1_{}]", j);
  // The first copy is scaled whole into a 1920 × 12 strip at y = 68.
  wide += ";[r1_0]scale=1920:12:flags=area[p1_0];[b0][p1_0]overlay=x=0:y=68:format=yuv444[b1]";
  for (int j = 1; j <= 7; ++j) {
    // Six full 1920-wide crops, then the remainder: 13408 − 6 × 1920 = 1888.
    int w = j == 7 ? 1888 : 1920;
    // Crop offsets step by 1920. Rows step by 82 (80 high plus a 2-pixel gap) from y = 86, and
    // each overlay feeds the next, ending at b8.
    wide += fmt::format(";[r1_{}]crop={}:80:{}:0[p1_{}];[b{}][p1_{}]overlay=x=0:y={}:format=yuv444[b{}]", j,
                        w, (j - 1) * 1920, j, j, j, 86 + (j - 1) * 82, j + 1);
  }
  // The third case has no expected string; it is checked piece by piece below.
  const Case cases[] = {
      {"a 1920 × 90 board alone",
       {item(1920, 90, "a.mp4")},
       head + ";[1:v]setsar=1,format=yuv444p,split=1[r1_0];[r1_0]crop=1920:90:0:0[p1_0];"
              "[b0][p1_0]overlay=x=0:y=68:format=yuv444[b1];[b1]format=yuv420p[v]"},
      {"a 13408 × 80 ribbon: the strip, then seven rows",
       {item(13408, 80, "a.mp4")},
       head + wide + ";[b8]format=yuv420p[v]"},
      {"a ribbon drawn smaller is scaled first, and a second input follows",
       {item(4000, 2000, "a.mp4"), item(1536, 96, "b.mp4")},
       ""},
  };
  for (Case c : cases) {
    // layoutPreview fills in each item's Scale and position and returns the page count, so it must
    // run before the graph is built.
    int pages = layoutPreview(c.items);
    std::string got = previewVideoGraph(c.items, 0);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    // 4000 × 2000 does not fit a page: it is drawn smaller, alone on page 0.
    ASSERT_EQ(pages, 2) << c.name;
    // The scaled size sw × sh must appear in the scale filter applied to input 1.
    pvGeometry g = c.items[0].geometry();
    ASSERT_LT(c.items[0].Scale, 1);
    EXPECT_NE(
        got.find(fmt::format(";[1:v]scale={}:{}:flags=area,setsar=1,format=yuv444p,split=", g.sw, g.sh)),
        std::string::npos)
        << got;
    // b.mp4 is laid out on page 1, so page 0's graph has no second clip input.
    EXPECT_EQ(got.find("[2:v]"), std::string::npos) << got;
    // On its own page b.mp4 is input 1 again. Centred, its x is (1920 − 1536) / 2 = 192.
    std::string second = previewVideoGraph(c.items, 1);
    EXPECT_EQ(second, head +
                          ";[1:v]setsar=1,format=yuv444p,split=1[r1_0];[r1_0]crop=1536:96:0:0[p1_0];"
                          "[b0][p1_0]overlay=x=192:y=68:format=yuv444[b1];[b1]format=yuv420p[v]");
  }
}

TEST(PreviewVideoArgs, InputsSoundAndEncoder) {
  // Both clips fit on a single page.
  std::vector<previewItem> items = {item(1920, 90, "/v/a_1920x90.mp4"), item(640, 40, "/v/a_640x40_HAP.mov")};
  int pages = layoutPreview(items);
  ASSERT_EQ(pages, 1);
  VideoInfo info;
  info.path = "/v/a.mp4";
  // The still is looped at 30000/1001 fps as input 0. Each clip then follows, looped endlessly
  // with -stream_loop -1.
  const std::vector<std::string> head = {"-hide_banner", "-nostdin",   "-y",    "-progress",
                                         "pipe:1",       "-nostats",   "-loop", "1",
                                         "-framerate",   "30000/1001", "-i",    "/tmp/p.png",
                                         "-stream_loop", "-1",         "-i",    "/v/a_1920x90.mp4",
                                         "-stream_loop", "-1",         "-i",    "/v/a_640x40_HAP.mov"};
  // Encoder settings. The 12.5 s duration is written with three decimals, and the colour tags are
  // smpte170m.
  const std::vector<std::string> tail = {"-c:v",
                                         "libx264",
                                         "-preset",
                                         "fast",
                                         "-crf",
                                         "18",
                                         "-profile:v",
                                         "high",
                                         "-r",
                                         "30000/1001",
                                         "-t",
                                         "12.500",
                                         "-color_primaries",
                                         "smpte170m",
                                         "-color_trc",
                                         "smpte170m",
                                         "-colorspace",
                                         "smpte170m",
                                         "-color_range",
                                         "tv",
                                         "-movflags",
                                         "+faststart",
                                         "/v/a_PREVIEW_1920x1080.mp4"};
  const std::string graph = previewVideoGraph(items, 0);
  // With sound, the source file becomes one more looped input after the clips, here input 3. Its
  // first audio stream is mapped and encoded as stereo 48 kHz AAC.
  for (bool sound : {false, true}) {
    info.hasAudio = sound;
    std::vector<std::string> want = head;
    if (sound) want.insert(want.end(), {"-stream_loop", "-1", "-i", "/v/a.mp4"});
    want.insert(want.end(), {"-filter_complex", graph, "-map", "[v]"});
    if (sound)
      want.insert(want.end(), {"-map", "3:a:0", "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"});
    want.insert(want.end(), tail.begin(), tail.end());
    // The 29.97 passed in is expected to appear as 30000/1001 in both -framerate and -r.
    EXPECT_EQ(previewVideoArgs(info, items, 0, 12.5, 29.97, "/tmp/p.png", "/v/a_PREVIEW_1920x1080.mp4"), want)
        << "sound " << sound;
  }
}

TEST(PreviewVideoFiles, OnePerPage) {
  // Page 1 has no suffix, and later pages add _pageN. The dot in the folder name is left alone;
  // only the file's own extension is replaced.
  EXPECT_EQ(previewVideoFiles("/v/my.clips/promo.mp4", 3),
            (std::vector<std::string>{"/v/my.clips/promo_PREVIEW_1920x1080.mp4",
                                      "/v/my.clips/promo_PREVIEW_1920x1080_page2.mp4",
                                      "/v/my.clips/promo_PREVIEW_1920x1080_page3.mp4"}));
  // A name with no extension gains .mp4, and backslash separators are kept.
  EXPECT_EQ(previewVideoFiles(R"(C:\my.clips\promo)", 1),
            std::vector<std::string>{R"(C:\my.clips\promo_PREVIEW_1920x1080.mp4)"});
}

}  // namespace
}  // namespace gb
