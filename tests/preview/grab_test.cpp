// Frame grabs, ribbon frames and whole preview stills with the real ffmpeg.
#include "preview/grab.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "common/clips.h"
#include "log/log.h"
#include "preview/layout.h"
#include "preview/page.h"
#include "preview/repeat.h"
#include "preview/ribbon_frames.h"
#include "smart/plan.h"

namespace gb {
namespace {

// 64 × 48, red on the left half and blue on the right, 1 s at 25 fps.
std::string halvesClip() {
  return test::clip(
      "preview-halves-64x48.mp4",
      {"-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=1,drawbox=x=32:y=0:w=32:h=48:color=blue:t=fill",
       "-c:v", "libx264", "-pix_fmt", "yuv444p", "-crf", "0"});
}

VideoInfo halvesInfo() {
  VideoInfo v;
  v.path = halvesClip();
  v.name = "preview-halves-64x48.mp4";
  v.width = 64;
  v.height = 48;
  v.fps = 25;
  v.duration = 1;
  return v;
}

// Whether (r, g, b) is near the wanted colour (YUV round trips move it a little).
::testing::AssertionResult near(const uint8_t* p, int r, int g, int b) {
  if (std::abs(p[0] - r) <= 16 && std::abs(p[1] - g) <= 16 && std::abs(p[2] - b) <= 16)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << int(p[0]) << "," << int(p[1]) << "," << int(p[2])
                                       << " want " << r << "," << g << "," << b;
}

TEST(GrabRGB, ReadsOneFrame) {
  const size_t n = 64 * 48 * 3;
  auto f =
      grabRGB(test::ffmpegPath(),
              {"-i", halvesClip(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}, n);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->size(), n);
  EXPECT_TRUE(near(&(*f)[(10 * 64 + 5) * 3], 255, 0, 0));
  EXPECT_TRUE(near(&(*f)[(40 * 64 + 60) * 3], 0, 0, 255));
}

TEST(GrabRGB, Failures) {
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::vector<std::string> args;
    size_t n;
    std::string prefix;    // the message starts with this
    std::string contains;  // and contains this
  };
  const Case cases[] = {
      {"ffmpeg's error is carried",
       test::ffmpegPath(),
       {"-i", "/nonexistent/clip.mp4", "-f", "rawvideo", "pipe:1"},
       1,
       "couldn't read a frame: exit status ",
       "/nonexistent/clip.mp4: No such file or directory"},
      {"a clean end with too few bytes",
       test::ffmpegPath(),
       {"-i", halvesClip(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
       64 * 48 * 3 + 1,
       "couldn't read a frame: no frame",
       ""},
      {"a program that can't start",
       "/nonexistent/ffmpeg",
       {},
       1,
       "couldn't read a frame: ",
       "/nonexistent/ffmpeg"},
  };
  for (const Case& c : cases) {
    auto f = grabRGB(c.ffmpeg, c.args, c.n);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << f.error().message;
    EXPECT_NE(f.error().message.find(c.contains), std::string::npos) << c.name << ": " << f.error().message;
    EXPECT_EQ(f.error().message.find('\n', f.error().message.size() - 1), std::string::npos) << c.name;
  }
}

previewItem cutItem(int w, int h) {
  previewItem it;
  it.Size = {w, h};
  it.Mode = FitMode::Cut;
  it.opt.Fit = FitMode::Cut;
  it.opt.Background = "#000000";
  it.Detail = "tiles edge to edge";
  return it;
}

TEST(RibbonFrame, OutputLayoutAtFullSize) {
  // Cut tiles along 320 × 40: each tile is the source scaled to 40 px high,
  // so the ribbon starts red and turns blue within the first tile.
  auto f = ribbonFrame(test::ffmpegPath(), halvesInfo(), 0.5, cutItem(320, 40));
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->size(), 320u * 40 * 3);
  EXPECT_TRUE(near(&(*f)[(20 * 320 + 2) * 3], 255, 0, 0));
  EXPECT_TRUE(near(&(*f)[(20 * 320 + 45) * 3], 0, 0, 255));
}

TEST(RibbonFrame, MissingSourceFails) {
  VideoInfo v = halvesInfo();
  v.path = "/nonexistent/source.mp4";
  auto f = ribbonFrame(test::ffmpegPath(), v, 0, cutItem(320, 40));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message.rfind("couldn't read a frame: ", 0), 0u) << f.error().message;
}

previewItem centreItem(int w, int h, const char* background) {
  previewItem it = cutItem(w, h);
  it.Mode = it.opt.Fit = FitMode::Center;
  it.opt.Background = background;
  return it;
}

// The shared run gives every ribbon the very pixels of its own grab, also
// where a ribbon of whole tiles is grabbed narrower and widened again.
TEST(RibbonFrames, OneRunEqualsSeparateGrabs) {
  previewItem wrap = cutItem(1000, 48);
  wrap.Mode = wrap.opt.Fit = FitMode::Wrap;
  struct Case {
    const char* name;
    int w, h;  // the clip's size
    std::vector<previewItem> items;
  } cases[] = {
      {"tiles of 4 × height",
       320,
       80,
       {cutItem(4000, 40),                // 25 tiles, grabbed 4 wide
        cutItem(1920, 90),                // the last of 6 tiles cut short
        centreItem(640, 40, "#204060"),   // scales the source as the first does: one chain
        wrap,                             // stretched, grabbed whole
        centreItem(330, 80, "#000000"),   // one tile cropped to the middle
        centreItem(2010, 20, "#A03010"),  // 25 tiles, the background 5 px on the left
        centreItem(13408, 80, "#000000")}},
      {"odd tiles of 125 px",
       250,
       80,
       {cutItem(2450, 40), centreItem(2446, 40, "#204060"), centreItem(1001 * 2, 40, "#204060"),
        cutItem(1002, 40)}},
  };
  for (const Case& c : cases) {
    std::string src = test::clip(fmt::format("preview-grab-testsrc2-{}x{}.mp4", c.w, c.h),
                                 {"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r=25:d=2", c.w, c.h),
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "50"});
    VideoInfo v = halvesInfo();
    v.path = src;
    v.width = c.w;
    v.height = c.h;
    v.duration = 2;
    v.pixelFormat = "yuv420p";
    std::vector<const previewItem*> group;
    for (const auto& it : c.items) group.push_back(&it);
    for (double t : {0.0, 1.37}) {
      auto shared = ribbonFrames(test::ffmpegPath(), v, t, group);
      ASSERT_EQ(shared.size(), c.items.size());
      for (size_t i = 0; i < c.items.size(); ++i) {
        auto alone = ribbonFrame(test::ffmpegPath(), v, t, c.items[i]);
        ASSERT_TRUE(alone) << alone.error().message;
        ASSERT_TRUE(shared[i]) << shared[i].error().message;
        EXPECT_TRUE(*shared[i] == *alone) << c.name << ": item " << i << " at " << t;
      }
    }
    // A source that can't be read fails every ribbon of the run with the grab's message.
    v.path = "/nonexistent/source.mp4";
    for (const auto& f : ribbonFrames(test::ffmpegPath(), v, 0, group)) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().message.starts_with("couldn't read a frame: exit status ")) << f.error().message;
    }
  }
}

// Which ribbons are grabbed narrower: whole tiles of an even width whose
// chroma the scaler keeps within two pixels, long enough to lose two tiles.
TEST(TileRepeat, NarrowerGrabs) {
  VideoInfo hd;
  hd.width = 1920;
  hd.height = 1080;
  hd.pixelFormat = "yuv420p";
  VideoInfo dv = hd;
  dv.pixelFormat = "yuv411p";
  previewItem smart = centreItem(13408, 80, "#000000");
  smart.Mode = smart.opt.Fit = FitMode::Smart;
  previewItem wrap = centreItem(13408, 80, "#000000");
  wrap.Mode = wrap.opt.Fit = FitMode::Wrap;
  struct Case {
    const char* name;
    const VideoInfo& info;
    previewItem item;
    std::optional<tileRepeat> want;
  } cases[] = {
      // 94 tiles of 142 px from 30 px: 45 periods of two tiles come back.
      {"centred", hd, centreItem(13408, 80, "#000000"), tileRepeat{{628, 80}, 46, 284, 45}},
      {"cut", hd, cutItem(2400, 90), tileRepeat{{800, 90}, 16, 320, 5}},
      {"too few tiles", hd, centreItem(640, 90, "#000000"), std::nullopt},
      {"odd width", hd, centreItem(13407, 80, "#000000"), std::nullopt},
      {"4:1:1 source", dv, centreItem(13408, 80, "#000000"), std::nullopt},
      {"smart", hd, smart, std::nullopt},
      {"wrap", hd, wrap, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tileRepeatOf(c.info, c.item), c.want) << c.name;
}

// Smart ribbons join the shared run, those of one tile size from one grab,
// and each gets the very pixels of its own grab.
TEST(PreviewFrames, SmartRibbonsShareTheRunAndMatchTheirOwnGrabs) {
  // Four logos 400 px apart on a plain 1600 × 80 band, stored losslessly.
  std::string boxes;
  for (int x = 100; x < 1600; x += 400)
    boxes += fmt::format(
        "drawbox=x={}:y=16:w=80:h=48:color=0xF0C020:t=fill,drawbox=x={}:y=28:w=30:h=24:color=0x202080:t="
        "fill,",
        x, x + 10);
  boxes.pop_back();
  std::string src =
      test::clip("preview-grab-logos.mkv", {"-f", "lavfi", "-i", "color=c=0x204060:s=1600x80:r=25:d=2", "-vf",
                                            boxes, "-c:v", "ffv1", "-pix_fmt", "yuv444p"});
  auto v = Probe(test::ffmpegPath(), src);
  ASSERT_TRUE(v) << v.error().message;
  std::vector<previewItem> items;
  for (gb::Size size : {gb::Size{3200, 80}, gb::Size{4000, 80}, gb::Size{1600, 40}}) {
    auto plan = smart::PlanSmart(test::ffmpegPath(), *v, size);
    ASSERT_TRUE(plan) << size.w << ": " << plan.error().message;
    previewItem it = cutItem(size.w, size.h);
    it.Mode = it.opt.Fit = FitMode::Smart;
    it.plan = std::make_shared<const smart::SmartPlan>(std::move(*plan));
    items.push_back(std::move(it));
  }
  items.push_back(cutItem(1000, 48));
  previewItem noPlan = items[0];
  noPlan.plan = nullptr;
  items.push_back(noPlan);
  previewFrameSet got = previewFrames(test::ffmpegPath(), *v, items, 1.37);
  ASSERT_EQ(got.frames.size(), items.size());
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    auto alone = ribbonFrame(test::ffmpegPath(), *v, 1.37, items[i]);
    ASSERT_TRUE(alone) << alone.error().message;
    ASSERT_TRUE(got.frames[i]) << got.frames[i].error().message;
    EXPECT_TRUE(*got.frames[i] == *alone) << "item " << i;
    EXPECT_EQ(got.atStart[i], 0);
  }
  // A smart ribbon without a plan says so, as its own grab does.
  ASSERT_FALSE(got.frames.back());
  EXPECT_EQ(got.frames.back().error().message, "smart extend isn't possible for 3200 × 80");
}

std::vector<uint8_t> decodePNG(const std::string& png, int& w, int& h) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  spng_get_ihdr(ctx.get(), &ihdr);
  w = int(ihdr.width);
  h = int(ihdr.height);
  size_t size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), out.data(), size, SPNG_FMT_RGBA8, 0), 0);
  return out;
}

TEST(PreviewStill, PastesRowsAndStrip) {
  std::vector<previewItem> items = {cutItem(320, 40), cutItem(4000, 40)};
  int pages = layoutPreview(items);
  ASSERT_EQ(pages, 1);
  int64_t before = activityLog().since(0).last;
  auto still = previewStill(test::ffmpegPath(), halvesInfo(), items, pages, 2.4);
  ASSERT_TRUE(still) << still.error().message;
  ASSERT_EQ(still->size(), 1u);
  int w = 0, h = 0;
  std::vector<uint8_t> page = decodePNG((*still)[0], w, h);
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  auto at = [&](int x, int y) { return &page[(size_t(y) * 1920 + size_t(x)) * 4]; };
  EXPECT_TRUE(near(at(1919, 1079), 14, 15, 18));

  // The narrow ribbon is centred: red from x 800.
  pvRects r0 = items[0].rects();
  ASSERT_EQ(r0.rows.size(), 1u);
  EXPECT_EQ(r0.rows[0].X, 800);
  EXPECT_TRUE(near(at(801, r0.rows[0].Y + 20), 255, 0, 0));
  EXPECT_TRUE(near(at(798, r0.rows[0].Y + 20), 14, 15, 18));

  // The wide one: a strip and three rows, each starting with a red tile edge
  // only where a tile starts; the second row starts 1920 px into the ribbon.
  pvRects r1 = items[1].rects();
  ASSERT_TRUE(r1.strip);
  ASSERT_EQ(r1.rows.size(), 3u);
  EXPECT_TRUE(near(at(0, r1.rows[0].Y + 20), 255, 0, 0));
  EXPECT_EQ(at(5, r1.strip->Y)[3], 255);
  EXPECT_FALSE(near(at(5, r1.strip->Y), 14, 15, 18));
  int last = r1.rows[2].W - 1;  // 4000 − 3840 = 160 px
  EXPECT_EQ(last, 159);
  EXPECT_FALSE(near(at(last, r1.rows[2].Y + 20), 14, 15, 18));
  EXPECT_TRUE(near(at(last + 2, r1.rows[2].Y + 20), 14, 15, 18));

  auto lines = activityLog().since(before).lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, "info");
  EXPECT_EQ(lines.back().text.rfind("Preview at 2.4 s: 2 ribbons on 1 frame (", 0), 0u) << lines.back().text;
}

TEST(PreviewStill, GrabPastTheRealEndIsRetriedAtZero) {
  // The probe claimed 30 s but the file holds 1 s: a grab at 12 s reads no
  // frame, and the retry at 0 s draws the ribbon, labelled as such.
  VideoInfo v = halvesInfo();
  v.duration = 30;
  std::vector<previewItem> items = {cutItem(320, 40)};
  int pages = layoutPreview(items);
  EXPECT_FALSE(ribbonFrame(test::ffmpegPath(), v, 12, items[0]));
  auto still = previewStill(test::ffmpegPath(), v, items, pages, 12);
  ASSERT_TRUE(still) << still.error().message;
  int w = 0, h = 0;
  std::vector<uint8_t> page = decodePNG((*still)[0], w, h);
  pvRect row = items[0].rects().rows.at(0);
  EXPECT_TRUE(near(&page[(size_t(row.Y + 20) * 1920 + size_t(row.X + 1)) * 4], 255, 0, 0));
  // The header says the first frame is shown, not the asked moment: the band
  // matches the page drawn with that note, not with "at 12.0 s".
  for (const char* note : {"at 0.0 s (12.0 s couldn't be read)", "at 12.0 s"}) {
    Image want = previewBase(items, 0, pages, "preview-halves-64x48", note);
    bool same = std::equal(page.begin(), page.begin() + 1920 * 36 * 4, want.pix.begin());
    EXPECT_EQ(same, std::string(note).starts_with("at 0.0")) << note;
  }
}

TEST(PreviewStill, FailedGrabFailsTheStillAndIsLogged) {
  VideoInfo v = halvesInfo();
  v.path = "/nonexistent/source.mp4";
  std::vector<previewItem> items = {cutItem(320, 40)};
  int pages = layoutPreview(items);
  int64_t before = activityLog().since(0).last;
  auto still = previewStill(test::ffmpegPath(), v, items, pages, 0.5);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message.rfind("couldn't read a frame: exit status ", 0), 0u)
      << still.error().message;
  auto lines = activityLog().since(before).lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text.rfind("Preview at 0.5 s: 1 ribbon on 1 frame (", 0), 0u) << lines.back().text;
}

}  // namespace
}  // namespace gb
