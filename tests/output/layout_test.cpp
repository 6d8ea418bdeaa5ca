/*
 * Tests how a ribbon of a given width and height is tiled with copies of a source picture.
 * TileWidth scales the source width to the ribbon height. PlanLayout turns that tile width and a
 * fit mode into a tile count, the margins before and after the tiles, and a stretch factor.
 * ResolveMode settles which concrete fit mode a requested one becomes, and toJson writes the
 * resulting plan.
 */
#include "output/layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace gb {

namespace {

TEST(TileWidth, ScalesToTheOutputHeight) {
  struct Case {
    int sw, sh, h, tw;
  };
  // Tile width is source width × output height ÷ source height, rounded to nearest, never below 1:
  // 1920 × 80 ÷ 1080 = 142.2 gives 142.
  const Case cases[] = {
      {1920, 1080, 80, 142},  // 142.2
      {1920, 1080, 90, 160}, {3840, 80, 80, 3840},
      {1000, 10, 1, 100},    {3, 2, 1, 2},  // 1.5 rounds away from zero
      {1, 1080, 80, 1},                     // 0.07 is raised to the minimum of 1
      {1920, 0, 80, 1},                     // no usable height: no crash, the minimum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TileWidth(c.sw, c.sh, c.h), c.tw) << c.sw << "x" << c.sh << " to height " << c.h;
  }
}

TEST(PlanLayout, Figures) {
  struct Case {
    int sw, sh, w, h;
    const char* fit;
    Layout want;
  };
  // Center at 13408 fits 94 tiles (13348 px) and splits the 60 px left over as 30 and 30. Cut
  // takes 95 tiles, overrunning the ribbon rather than leaving a gap. Wrap keeps 94 tiles and
  // stretches them by 13408 ÷ 13348.
  const Case cases[] = {
      // 13408 × 80 ribbon from a 1920 × 1080 source: tiles of 142.
      {1920, 1080, 13408, 80, "center", {142, 94, 30, 30, 0}},
      {1920, 1080, 13408, 80, "auto", {142, 94, 30, 30, 0}},
      {1920, 1080, 13408, 80, "smart", {142, 94, 30, 30, 0}},
      {1920, 1080, 13408, 80, "cut", {142, 95, 0, 0, 0}},
      {1920, 1080, 13408, 80, "wrap", {142, 94, 0, 0, 13408.0 / (94 * 142)}},
      // 1920 × 90: twelve tiles of 160 exactly.
      {1920, 1080, 1920, 90, "center", {160, 12, 0, 0, 0}},
      {1920, 1080, 1920, 90, "cut", {160, 12, 0, 0, 0}},
      {1920, 1080, 1920, 90, "wrap", {160, 12, 0, 0, 1}},
      // Narrow ribbons.
      {1920, 1080, 284, 80, "center", {142, 2, 0, 0, 0}},
      {1920, 1080, 200, 80, "center", {142, 1, 29, 29, 0}},
      {1920, 1080, 100, 80, "center", {142, 1, -21, 0, 0}},
      {1920, 1080, 100, 80, "wrap", {142, 1, 0, 0, 100.0 / 142}},
      {1920, 1080, 100, 80, "cut", {142, 1, 0, 0, 0}},
      {1920, 1080, 142, 80, "center", {142, 1, 0, 0, 0}},
      {1920, 1080, 143, 80, "center", {142, 1, 0, 1, 0}},  // the odd pixel goes to the end
      {1920, 1080, 141, 80, "center", {142, 1, 0, 0, 0}},  // -1 ÷ 2 rounds toward zero
      {1920, 1080, 139, 80, "center", {142, 1, -1, 0, 0}},
      // A source as wide as the ribbon is tall and wide.
      {3840, 80, 13408, 80, "center", {3840, 3, 944, 944, 0}},
      {3840, 80, 13408, 80, "cut", {3840, 4, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // fitOf turns each case's text into a fit mode, so the table can name modes as plain strings.
    Layout got = PlanLayout(c.sw, c.sh, Size{c.w, c.h}, Options{.Fit = fitOf(c.fit)});
    EXPECT_EQ(got.TileW, c.want.TileW) << c.w << "x" << c.h << " " << c.fit;
    EXPECT_EQ(got.Tiles, c.want.Tiles) << c.w << "x" << c.h << " " << c.fit;
    EXPECT_EQ(got.Offset, c.want.Offset) << c.w << "x" << c.h << " " << c.fit;
    EXPECT_EQ(got.GapEnd, c.want.GapEnd) << c.w << "x" << c.h << " " << c.fit;
    // Stretch is compared as a double: wrap cases expect the exact quotient, and every other mode
    // expects 0.
    EXPECT_DOUBLE_EQ(got.Stretch, c.want.Stretch) << c.w << "x" << c.h << " " << c.fit;
  }
}

TEST(PlanLayout, StretchFigures) {
  // These pin the wrap quotients as decimals: 13408 ÷ 13348 ≈ 1.004495, and 100 ÷ 142 ≈ 0.704225
  // shrinks a single tile onto a narrower ribbon.
  EXPECT_NEAR(PlanLayout(1920, 1080, {13408, 80}, Options{.Fit = FitMode::Wrap}).Stretch, 1.004495, 5e-7);
  EXPECT_NEAR(PlanLayout(1920, 1080, {100, 80}, Options{.Fit = FitMode::Wrap}).Stretch, 0.704225, 5e-7);
}

TEST(ResolveMode, AutomaticChoice) {
  struct Case {
    int w;
    const char* fit;
    const char* mode;
  };
  // 1920 × 1080 source at height 80: tiles of 142.
  const Case cases[] = {
      {13408, "auto", "center"}, {284, "auto", "center"},   {142, "auto", "center"},  {200, "auto", "smart"},
      {100, "auto", "smart"},    {283, "", "smart"},        {200, "cut", "cut"},      {200, "wrap", "wrap"},
      {13408, "smart", "smart"}, {200, "center", "center"}, {200, "Center", "smart"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(ResolveMode(1920, 1080, Size{c.w, 80}, Options{.Fit = fitOf(c.fit)})), c.mode)
        << c.w << " " << c.fit;
  }
}

// Stretch appears in the JSON only when it is non-zero, as with wrap; a negative offset is written
// unchanged.
TEST(LayoutJson, StretchLeftOutWhenZero) {
  EXPECT_EQ(toJson(PlanLayout(1920, 1080, {13408, 80}, Options{.Fit = FitMode::Center})).dump(),
            R"({"tileW":142,"tiles":94,"offset":30,"gapEnd":30})");
  EXPECT_EQ(toJson(PlanLayout(1920, 1080, {1920, 90}, Options{.Fit = FitMode::Wrap})).dump(),
            R"({"tileW":160,"tiles":12,"offset":0,"gapEnd":0,"stretch":1})");
  EXPECT_EQ(toJson(PlanLayout(1920, 1080, {100, 80}, Options{.Fit = FitMode::Center})).dump(),
            R"({"tileW":142,"tiles":1,"offset":-21,"gapEnd":0})");
}

}  // namespace
}  // namespace gb
