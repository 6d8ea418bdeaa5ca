/*
 * Tests the layout of preview pages 1920 px wide: how a ribbon is scaled and split into rows under
 * an overview strip, where each rect lands, how layoutPreview stacks items onto pages and shrinks
 * the ones that can't fit, the words that describe each fit mode, and how previewItems merges
 * targets into items. Each test builds items from a fixed 1920 × 1080 source with itemOf and
 * checks tables of cases with traced numbers. layoutPreview writes Scale, Page and Y into the
 * items it is given. geometry(), height() and rects() then read those fields back.
 */
#include "preview/layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gb {
namespace {

// A 1920 × 1080 source: tiles are 142 px wide on 80 px ribbons and 160 px on
// 90 px ones.
VideoInfo source() {
  VideoInfo v;
  // The path and name feed the item file names checked below, such as
  // /media/clips/promo_13408x80.mp4.
  v.path = "/media/clips/promo.mp4";
  v.name = "promo.mp4";
  v.width = 1920;
  v.height = 1080;
  v.fps = 25;
  v.duration = 30;
  return v;
}

// A y of 40 is where layoutPreview puts the first item on each page. The Pages test passes scale
// 0.5 and y −1 to show that layout overwrites both.
previewItem itemOf(int w, int h, double scale = 1, int y = 40) {
  previewItem it;
  it.Size = {w, h};
  it.Scale = scale;
  it.Y = y;
  return it;
}

// previewItems joins Venue and Screen into an item's label and skips screens whose two names are
// empty.
Screen screen(std::string venue, std::string name, int w, int h) {
  return Screen{.Venue = std::move(venue), .Screen = std::move(name), .W = w, .H = h};
}

// In the cases, a one-row block is h + 28 tall (90 → 118). A block with several rows is rows × (h
// + 2) + strip + 32.
TEST(PreviewGeometry, Figures) {
  struct Case {
    int w, h;
    double scale;
    pvGeometry want;
    int height;
  };
  const Case cases[] = {
      // 7 rows; strip 1920 × 80 ÷ 13408 = 11.46, rounded to an even 12.
      {13408, 80, 1, {13408, 80, 7, 12}, 7 * 82 + 12 + 32},
      {1920, 90, 1, {1920, 90, 1, 0}, 118},
      {1536, 96, 1, {1536, 96, 1, 0}, 124},
      {1922, 80, 1, {1922, 80, 2, 80}, 2 * 82 + 80 + 32},    // strip as tall as the ribbon
      {32768, 80, 1, {32768, 80, 18, 8}, 18 * 82 + 8 + 32},  // 4.69 → 4, raised to 8
      {3840, 6, 1, {3840, 6, 2, 6}, 2 * 8 + 6 + 32},         // 3 → 4 → 8, capped at 6
      // Scaled sides are rounded to even numbers, halves away from zero.
      {4000, 2000, 0.5, {2000, 1000, 2, 960}, 2 * 1002 + 960 + 32},
      {1002, 998, 0.5, {502, 500, 1, 0}, 502 + 26},  // 250.5 → 251, 249.5 → 250
      {4000, 2000, 0.48, {1920, 960, 1, 0}, 988},
      {20, 20, 0.01, {2, 2, 1, 0}, 30},  // at least 2
  };
  for (const Case& c : cases) {
    const previewItem it = itemOf(c.w, c.h, c.scale);
    EXPECT_EQ(it.geometry(), c.want) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ(it.height(), c.height) << c.w << "x" << c.h << " at " << c.scale;
  }
}

TEST(PreviewRects, LongRibbonHasStripAndRows) {
  // The strip sits at y + 28 = 68. Rows start 6 px under the strip (68 + 12 + 6 = 86) and follow
  // each other every 82 px (80 + 2). Each row shows the ribbon from SrcX = k × 1920, and the last
  // row is 13408 − 6 × 1920 = 1888 wide.
  const pvRects r = itemOf(13408, 80, 1, 40).rects();
  ASSERT_TRUE(r.strip.has_value());
  EXPECT_EQ(*r.strip, (pvRect{.X = 0, .Y = 68, .W = 1920, .H = 12, .SrcX = 0}));
  ASSERT_EQ(r.rows.size(), 7u);
  for (int k = 0; k < 7; ++k) {
    const int w = k < 6 ? 1920 : 1888;
    EXPECT_EQ(r.rows[k], (pvRect{.X = 0, .Y = 86 + k * 82, .W = w, .H = 80, .SrcX = k * 1920}))
        << "row " << k;
  }
  // The last row ends where the block does.
  EXPECT_EQ(r.rows.back().Y + r.rows.back().H, 40 + 618);
}

TEST(PreviewRects, SingleRows) {
  struct Case {
    int w, h, y;
    pvRect row;
  };
  // A lone row is centred at X = (1920 − w) ÷ 2, kept even: 1536 gives 192 and 1000 gives 460. Its
  // Y is y + 28, whatever the value of y.
  const Case cases[] = {
      {1920, 90, 40, {0, 68, 1920, 90, 0}},   {1920, 90, 200, {0, 228, 1920, 90, 0}},
      {1536, 96, 40, {192, 68, 1536, 96, 0}}, {1000, 90, 40, {460, 68, 1000, 90, 0}},
      {998, 90, 40, {460, 68, 998, 90, 0}},  // 461 rounded down to even
      {1918, 90, 40, {0, 68, 1918, 90, 0}},  // 1 rounded down to even
  };
  for (const Case& c : cases) {
    const pvRects r = itemOf(c.w, c.h, 1, c.y).rects();
    EXPECT_FALSE(r.strip.has_value()) << c.w << "x" << c.h;
    ASSERT_EQ(r.rows.size(), 1u) << c.w << "x" << c.h;
    EXPECT_EQ(r.rows[0], c.row) << c.w << "x" << c.h;
  }
}

TEST(PreviewRects, ScaledItemUsesScaledSize) {
  // 4000 × 2000 at 0.5: 2000 × 1000 in two rows under a 960 px strip.
  const pvRects r = itemOf(4000, 2000, 0.5, 40).rects();
  ASSERT_TRUE(r.strip.has_value());
  // The strip height is 1920 × 1000 ÷ 2000 = 960. The rows start at 68 + 960 + 6 = 1034, and the
  // second row is 1002 px lower. It shows the last 2000 − 1920 = 80 px, from SrcX 1920.
  EXPECT_EQ(*r.strip, (pvRect{0, 68, 1920, 960, 0}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (pvRect{0, 1034, 1920, 1000, 0}));
  EXPECT_EQ(r.rows[1], (pvRect{0, 2036, 80, 1000, 1920}));
}

// The page and top edge a case expects layoutPreview to give an item.
struct Placed {
  int page, y;
};

TEST(LayoutPreview, Pages) {
  struct Case {
    const char* name;
    std::vector<gb::Size> sizes;
    std::vector<Placed> want;
    int pages;
  };
  // Blocks are stacked 14 px apart from y 40, and a block must end by 1072. In "long and short",
  // 40 + 618 + 14 = 672 and 672 + 118 + 14 = 804. The last ribbon would end at 804 + 124 + 14 +
  // 618 = 1560, so it opens page 1 at 40. An empty list still counts as one page.
  const Case cases[] = {
      {"empty", {}, {}, 1},
      {"one ribbon", {{1920, 90}}, {{0, 40}}, 1},
      // 672 + 618 passes 1072: the second goes to a page of its own.
      {"two long ribbons", {{13408, 80}, {13408, 80}}, {{0, 40}, {1, 40}}, 2},
      {"three long ribbons", {{13408, 80}, {13408, 80}, {13408, 80}}, {{0, 40}, {1, 40}, {2, 40}}, 3},
      {"long and short",
       {{13408, 80}, {1920, 90}, {1536, 96}, {13408, 80}},
       {{0, 40}, {0, 672}, {0, 804}, {1, 40}},
       2},
      // 172 + 900 = 1072 still fits; one pixel more does not.
      {"exact fit", {{1920, 90}, {1920, 872}}, {{0, 40}, {0, 172}}, 1},
      {"one pixel over", {{1920, 90}, {1920, 873}}, {{0, 40}, {1, 40}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<previewItem> items;
    for (gb::Size s : c.sizes) items.push_back(itemOf(s.w, s.h, 0.5, -1));
    EXPECT_EQ(layoutPreview(items), c.pages) << c.name;
    ASSERT_EQ(items.size(), c.want.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // Every item here fits at full size, so layout resets the 0.5 scale to 1.
      EXPECT_EQ(items[i].Scale, 1) << c.name << " item " << i;
      EXPECT_EQ(items[i].Page, c.want[i].page) << c.name << " item " << i;
      EXPECT_EQ(items[i].Y, c.want[i].y) << c.name << " item " << i;
    }
  }
}

TEST(LayoutPreview, ShrinksOnlyWhatCannotFitAlone) {
  std::vector<previewItem> items = {itemOf(1920, 90), itemOf(4000, 2000), itemOf(1920, 90)};
  EXPECT_EQ(layoutPreview(items), 3);

  // 4000 × 2000 first fits at 0.48 (1920 × 960, one row, block 988); at 0.50
  // it still needs two rows and a strip.
  const previewItem& tall = items[1];
  // 1032 is the room from y 40 down to 1072. The test checks that one 0.02 step above the chosen
  // scale no longer fits.
  EXPECT_NEAR(tall.Scale, 0.48, 1e-9);
  EXPECT_EQ(tall.geometry(), (pvGeometry{1920, 960, 1, 0}));
  EXPECT_EQ(tall.height(), 988);
  previewItem larger = tall;
  larger.Scale += 0.02;
  EXPECT_GT(larger.height(), 1032);

  EXPECT_EQ(items[1].Page, 1);
  EXPECT_EQ(items[1].Y, 40);
  // 40 + 988 + 14 + 118 passes 1072.
  EXPECT_EQ(items[2].Page, 2);
  EXPECT_EQ(items[2].Y, 40);
}

TEST(LayoutPreview, StopsShrinkingAtTheSmallestScale) {
  // Far too tall for any scale: it stops at the first step at or below 0.05
  // (about 0.04), stays first on its page, and what follows starts a new one.
  std::vector<previewItem> items = {itemOf(1920, 40000), itemOf(1920, 90)};
  EXPECT_EQ(layoutPreview(items), 2);
  // Even at this scale the block is taller than 1032. The item still gets page 0 at 40 and is not
  // shrunk further.
  EXPECT_NEAR(items[0].Scale, 0.04, 1e-9);
  EXPECT_GT(items[0].height(), 1032);
  EXPECT_EQ(items[0].Page, 0);
  EXPECT_EQ(items[0].Y, 40);
  EXPECT_EQ(items[1].Page, 1);
  EXPECT_EQ(items[1].Y, 40);
}

TEST(LayoutWords, ByMode) {
  struct Case {
    int w, h;
    const char* fit;
    const char* words;
  };
  // Tiles are the source scaled to the ribbon height: 1920 × 80 ÷ 1080 ≈ 142.2 gives 142 px, and
  // 1920 × 90 ÷ 1080 = 160 exactly. 13408 ÷ 142 ≈ 94.4, so center shows 94 whole tiles, cut counts
  // 95 with the partial one, and wrap makes 94 copies. An empty fit reads like center.
  const Case cases[] = {
      {100, 80, "wrap", "Seamless for scrolling, 1 copy"},
      {13408, 80, "wrap", "Seamless for scrolling, 94 copies"},
      {13408, 80, "smart", "Smart extend"},
      {13408, 80, "cut", "95 tiles edge to edge"},
      {100, 80, "cut", "1 tiles edge to edge"},
      {13408, 80, "center", "94 whole tiles of 142 px, background at the ends"},
      {1920, 90, "center", "12 whole tiles of 160 px"},
      {142, 80, "center", "1 whole tile of 142 px"},
      {143, 80, "center", "1 whole tile of 142 px, background at the ends"},  // the gap is all at the end
      {100, 80, "center", "1 tile, cropped to the middle"},
      {13408, 80, "", "94 whole tiles of 142 px, background at the ends"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layoutWords(source(), {c.w, c.h}, Options{.Fit = fitOf(c.fit)}), c.words)
        << c.w << "x" << c.h << " " << c.fit;
  }
}

TEST(PreviewItems, SameSizeAndModeShareOneItem) {
  const VideoInfo info = source();
  // Targets merge when size and mode match, in the order first seen. The label lists each distinct
  // "Venue Screen" once, drops repeats and screens with no names, and keeps a venue given alone.
  std::vector<target> targets = {
      {.Size = {13408, 80},
       .Screens = {screen("Arena", "North", 13408, 80), screen("", "", 13408, 80)},
       .Opt = {.FPS = 25, .Fit = FitMode::Center, .Format = FileFormat::MP4}},
      {.Size = {1920, 90}, .Screens = {screen("Arena", "Field", 1920, 90)}, .Opt = {.Fit = FitMode::Center}},
      // Other options, same size and mode: joins the first item.
      {.Size = {13408, 80},
       .Screens = {screen("Arena", "South", 13408, 80), screen("Arena", "North", 13408, 80),
                   screen("Arena", "", 13408, 80)},
       .Opt = {.FPS = 50, .Fit = FitMode::Center, .Format = FileFormat::MOV, .Suffix = "_50fps"}},
      // Same size, another mode: an item of its own.
      {.Size = {13408, 80},
       .Screens = {screen("Dome", "Ring", 13408, 80)},
       .Opt = {.Fit = FitMode::Cut, .Format = FileFormat::HAP}},
  };
  // With no planner, none of these targets asks for a smart plan.
  const std::vector<previewItem> items = previewItems(info, targets, nullptr);
  ASSERT_EQ(items.size(), 3u);

  EXPECT_EQ(items[0].Size, (gb::Size{13408, 80}));
  EXPECT_EQ(name(items[0].Mode), "center");
  // "Arena" is not mistaken for part of "Arena North".
  EXPECT_EQ(items[0].Label, "Arena North, Arena South, Arena");
  EXPECT_EQ(items[0].Detail, "94 whole tiles of 142 px, background at the ends");
  EXPECT_EQ(items[0].opt.FPS, 25);  // the first target's options
  // The file is the source path without its extension, then _WxH, then the first target's format.
  // HAP adds _HAP and uses .mov.
  EXPECT_EQ(items[0].file, "/media/clips/promo_13408x80.mp4");

  EXPECT_EQ(items[1].Size, (gb::Size{1920, 90}));
  EXPECT_EQ(items[1].Label, "Arena Field");
  EXPECT_EQ(items[1].Detail, "12 whole tiles of 160 px");

  EXPECT_EQ(name(items[2].Mode), "cut");
  EXPECT_EQ(name(items[2].opt.Fit), "cut");
  EXPECT_EQ(items[2].Label, "Dome Ring");
  EXPECT_EQ(items[2].Detail, "95 tiles edge to edge");
  EXPECT_EQ(items[2].file, "/media/clips/promo_13408x80_HAP.mov");  // no H.264 file: the HAP one
}

TEST(PreviewItems, ModeAndFile) {
  struct Case {
    const char* name;
    int w, h;
    const char* fit;
    const char* format;
    bool planOK;
    bool asks;  // whether the plan is asked for
    const char* mode;
    const char* detail;
    const char* file;
  };
  const Case cases[] = {
      {"smart with a plan", 13408, 80, "smart", "", true, true, "smart", "Smart extend",
       "/media/clips/promo_13408x80.mp4"},
      {"smart without a plan", 13408, 80, "smart", "", false, true, "center",
       "94 whole tiles of 142 px, background at the ends", "/media/clips/promo_13408x80.mp4"},
      // 200 px holds more than one 142 px tile but not two: automatic means smart.
      {"automatic, planned", 200, 80, "", "mov", true, true, "smart", "Smart extend",
       "/media/clips/promo_200x80.mov"},
      {"automatic, unplanned", 200, 80, "", "mov", false, true, "center",
       "1 whole tile of 142 px, background at the ends", "/media/clips/promo_200x80.mov"},
      {"automatic, whole tiles", 1920, 90, "", "both", true, false, "center", "12 whole tiles of 160 px",
       "/media/clips/promo_1920x90.mp4"},
      {"wrap", 13408, 80, "wrap", "hap", true, false, "wrap", "Seamless for scrolling, 94 copies",
       "/media/clips/promo_13408x80_HAP.mov"},
  };
  for (const Case& c : cases) {
    std::vector<target> targets = {{.Size = {c.w, c.h},
                                    .Screens = {screen("", "", c.w, c.h)},
                                    .Opt = {.Fit = fitOf(c.fit), .Format = formatOf(c.format)}}};
    std::vector<gb::Size> asked;
    const auto plan = std::make_shared<const smart::SmartPlan>();
    // The planner is called only for smart or automatic targets that need a plan. A failed plan
    // turns the item into center and leaves plan null.
    auto items = previewItems(source(), targets, [&](gb::Size s) -> Result<smart::PlanRef> {
      asked.push_back(s);
      if (!c.planOK) return fail("this video is too narrow to extend smartly");
      return plan;
    });
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(name(items[0].Mode), c.mode) << c.name;
    EXPECT_EQ(name(items[0].opt.Fit), c.mode) << c.name;
    EXPECT_EQ(items[0].Detail, c.detail) << c.name;
    EXPECT_EQ(items[0].file, c.file) << c.name;
    EXPECT_EQ(items[0].Label, "") << c.name;
    const std::vector<gb::Size> wantAsked =
        c.asks ? std::vector<gb::Size>{{c.w, c.h}} : std::vector<gb::Size>{};
    EXPECT_EQ(asked, wantAsked) << c.name;
    // A smart item is drawn with the plan it was laid out with.
    EXPECT_EQ(items[0].plan, c.mode == std::string("smart") ? plan : nullptr) << c.name;
  }
}

TEST(PreviewItems, JsonKeys) {
  previewItem it = itemOf(13408, 80, 0.5, 672);
  it.Mode = FitMode::Center;
  it.Label = "Arena North";
  it.Detail = "94 whole tiles of 142 px, background at the ends";
  it.Page = 1;
  it.file = "/media/clips/promo_13408x80.mp4";
  // The dump shows no "file" key although file is set. The keys come in the order size, mode,
  // label, detail, scale, page, y.
  Json j = toJson(std::vector<previewItem>{it});
  // Where its pixels go: the scaled size, the strip and each row as rects() gives them.
  Json where = Json::object();
  for (const char* key : {"scaled", "strip", "rows"}) {
    where[key] = j[0][key];
    j[0].erase(key);
  }
  EXPECT_EQ(j.dump(),
            R"([{"size":{"w":13408,"h":80},"mode":"center","label":"Arena North",)"
            R"("detail":"94 whole tiles of 142 px, background at the ends","scale":0.5,"page":1,"y":672}])");
  pvRects r = it.rects();
  ASSERT_TRUE(r.strip);
  // 13408 × 80 at 0.5 gives 6704 × 40. That makes ⌈6704 ÷ 1920⌉ = 4 rows and a strip.
  EXPECT_EQ(where["scaled"].dump(), R"({"w":6704,"h":40})");
  EXPECT_EQ(where["strip"].dump(),
            fmt::format(R"({{"x":0,"y":{},"w":1920,"h":{},"srcX":0}})", r.strip->Y, r.strip->H));
  ASSERT_EQ(where["rows"].size(), 4u);
  for (size_t k = 0; k < r.rows.size(); ++k) {
    const pvRect& row = r.rows[k];
    EXPECT_EQ(where["rows"][k].dump(), fmt::format(R"({{"x":{},"y":{},"w":{},"h":{},"srcX":{}}})", row.X,
                                                   row.Y, row.W, row.H, row.SrcX));
  }
  // 6704 − 3 × 1920 = 944 px for the last row.
  EXPECT_EQ(where["rows"][3]["w"], 6704 - 3 * 1920);
  it.Scale = 1;
  // A scale of 1 is written as the integer 1.
  EXPECT_EQ(toJson(it)["scale"].dump(), "1");
  // A ribbon that fits one row has no strip.
  EXPECT_TRUE(toJson(itemOf(1920, 90))["strip"].is_null());
  EXPECT_EQ(toJson(std::vector<previewItem>{}).dump(), "[]");
}

}  // namespace
}  // namespace gb
