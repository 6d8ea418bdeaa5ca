/*
 * Checks the drawing helpers behind preview pages: shrinking and pasting RGB frames onto RGBA
 * images, filling, measuring and drawing text with the shared preview faces, shortening text with
 * an ellipsis, picking the grab moment, and the page base that previewBase draws. Frames here are
 * packed RGB, three bytes a pixel, while Image holds four bytes a pixel that are read back through
 * at(). The text and page checks find ink through inked and inkedIn, which box every pixel whose
 * colour differs from kPageBackground, so they all draw on images that canvas or fillImage has
 * first covered with that background.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "preview/page.h"
#include "preview/raster.h"
#include "preview/ribbon_frames.h"
#include "preview/text.h"

namespace gb {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame whose every channel of pixel k holds values[k].
Bytes grey(const std::vector<uint8_t>& values) {
  Bytes f;
  // Each value becomes one pixel of three equal bytes, so n values make a frame of 3n bytes.
  for (uint8_t v : values) f.insert(f.end(), {v, v, v});
  return f;
}

TEST(ShrinkRGB, BoxMeans) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    int sw, sh, dw, dh;
    std::vector<uint8_t> want;
  };
  // Worked means: 4 to 2 wide boxes pairs, (10+20)/2 = 15; 3 to 2 gives boxes {9} and {10, 20}, so
  // 9 and 15; a 2×2 mean of 0.25 gives 0 and 0.5 gives 1; 4×2 to 2×1 averages {0, 10, 40, 50} = 25
  // and {20, 30, 60, 70} = 45.
  const Case cases[] = {
      {"halves rounded to nearest", {10, 20, 30, 40}, 4, 1, 2, 1, {15, 35}},
      {"uneven boxes take the rest", {9, 10, 20}, 3, 1, 2, 1, {9, 15}},
      {"two by two, quarter rounds down", {0, 0, 0, 1}, 2, 2, 1, 1, {0}},
      {"two by two, half rounds up", {1, 1, 0, 0}, 2, 2, 1, 1, {1}},
      {"columns and rows together", {0, 10, 20, 30, 40, 50, 60, 70}, 4, 2, 2, 1, {25, 45}},
      {"growing repeats the pixel", {7, 9}, 2, 1, 4, 2, {7, 7, 9, 9, 7, 7, 9, 9}},
      {"equal sizes copy", {1, 2, 3}, 3, 1, 3, 1, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shrinkRGB(grey(c.src), c.sw, c.sh, c.dw, c.dh), grey(c.want)) << c.name;
  }
}

TEST(ShrinkRGB, ChannelsStaySeparate) {
  Bytes src = {255, 0, 0, 0, 255, 0, 0, 0, 255, 3, 6, 9};      // red, green, blue, (3,6,9)
  EXPECT_EQ(shrinkRGB(src, 4, 1, 1, 1), (Bytes{65, 65, 66}));  // (258+2)/4, (261+2)/4, (264+2)/4
  // The same four pixels laid out 2×2 fall into one box as well, so the means match the 4×1 case.
  EXPECT_EQ(shrinkRGB(src, 2, 2, 1, 1), (Bytes{65, 65, 66}));
}

// Pixel (x, y) of an RGBA image.
std::vector<uint8_t> px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(PasteRGB, CopiesBlockOpaque) {
  // A 3 × 2 frame: pixel (x, y) holds 10·(y·3 + x) + 1 in every channel.
  Bytes frame = grey({1, 11, 21, 31, 41, 51});
  Image page = Image::make(4, 3);  // transparent black
  // Arguments are the frame width 3, source column 1, a 2×2 block and the page spot (1, 1): page
  // (1, 1) gets frame (1, 0) = 11 and page (2, 2) gets frame (2, 1) = 51, each with alpha 255.
  pasteRGB(page, frame, 3, 1, 2, 2, 1, 1);
  std::vector<std::vector<uint8_t>> want = {
      {0, 0, 0, 0}, {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},  //
      {0, 0, 0, 0}, {11, 11, 11, 255}, {21, 21, 21, 255}, {0, 0, 0, 0},  //
      {0, 0, 0, 0}, {41, 41, 41, 255}, {51, 51, 51, 255}, {0, 0, 0, 0},
  };
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px(page, x, y), want[size_t(y * 4 + x)]) << x << "," << y;
}

TEST(PasteRGB, ClipsAtPageAndFrameEdges) {
  Bytes frame = grey({1, 11, 21, 31, 41, 51});
  struct Case {
    const char* name;
    int srcX, w, h, x, y;
  };
  const Case cases[] = {
      {"past the right and bottom of the page", 0, 3, 2, 2, 2},
      {"left of the page", 0, 3, 1, -2, 0},
      {"wider than the frame", 1, 5, 1, 0, 0},
      {"taller than the frame", 2, 1, 9, 0, 0},
  };
  // Each page pixel inside both the block and the frame holds its frame pixel.
  for (const Case& c : cases) {
    Image page = Image::make(4, 3);
    pasteRGB(page, frame, 3, c.srcX, c.w, c.h, c.x, c.y);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        // Maps a page pixel back to the frame: undo the destination offset, then add the source
        // column.
        int fx = x - c.x + c.srcX, fy = y - c.y;
        // A pixel is pasted only if it lies inside the block and inside the 3×2 frame; for "wider
        // than the frame" (srcX 1, w 5) page columns 0 and 1 take frame columns 1 and 2, and
        // column 2 would need frame column 3, so it stays transparent.
        bool inside = x - c.x >= 0 && x - c.x < c.w && y - c.y >= 0 && y - c.y < c.h && fx >= 0 && fx < 3 &&
                      fy >= 0 && fy < 2;
        // The red byte stands for all three, since grey frames repeat it.
        uint8_t v = inside ? frame[size_t(fy * 3 + fx) * 3] : 0;
        std::vector<uint8_t> want =
            inside ? std::vector<uint8_t>{v, v, v, 255} : std::vector<uint8_t>{0, 0, 0, 0};
        EXPECT_EQ(px(page, x, y), want) << c.name << " at " << x << "," << y;
      }
  }
}

TEST(FillImage, ReplacesEveryPixel) {
  Image img = Image::make(3, 2);
  // One byte is changed first so the check shows the fill overwrites what was there.
  img.pix[5] = 99;
  fillImage(img, kPageBackground);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(px(img, x, y), (std::vector<uint8_t>{14, 15, 18, 255}));
}

// The box of pixels that differ from the background, or none.
struct Box {
  // Starting at the extremes lets the first inked pixel set all four bounds; with count 0 the
  // bounds stay at the extremes.
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;  // inclusive
  int count = 0;
};

Box inked(const Image& img) {
  Box b;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const uint8_t* p = img.at(x, y);
      // Only RGB is compared; alpha plays no part.
      if (p[0] == kPageBackground.r && p[1] == kPageBackground.g && p[2] == kPageBackground.b) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      ++b.count;
    }
  return b;
}

Image canvas(int w = 200, int h = 60) {
  Image img = Image::make(w, h);
  fillImage(img, kPageBackground);
  return img;
}

TEST(Text, WidthsAreStableAndAdditive) {
  const PreviewFaces& f = pvLoadFonts();
  // The faces are loaded once: every call returns the same object.
  EXPECT_EQ(&f, &pvLoadFonts());
  for (const Face* face : {f.title.get(), f.size.get(), f.small.get()}) {
    int w = textWidth(*face, "13408 \u00d7 80");
    EXPECT_GT(w, 40);
    EXPECT_EQ(textWidth(*face, "13408 \u00d7 80"), w);
    // Hinted advances are whole pixels, so widths add up exactly.
    EXPECT_EQ(textWidth(*face, "13408 \u00d7 80 13408 \u00d7 80"), 2 * w + textWidth(*face, " "));
    // An empty string has no advance at all.
    EXPECT_EQ(textWidth(*face, ""), 0);
  }
  // The title face is the largest, the small one the smallest.
  EXPECT_GT(textWidth(*f.title, "Promo"), textWidth(*f.size, "Promo"));
  EXPECT_GT(textWidth(*f.size, "Promo"), textWidth(*f.small, "Promo"));
}

TEST(Text, GlyphsLandInsideTheirBox) {
  const PreviewFaces& f = pvLoadFonts();
  struct Case {
    const Face* face;
    int px;
    std::string text;
  };
  const Case cases[] = {
      {f.title.get(), 22, "Hg promo"},
      {f.size.get(), 19, "1920 \u00d7 90"},
      {f.small.get(), 17, "Caf\u00e9 \u00b7 Page 2"},
  };
  for (const Case& c : cases) {
    Image img = canvas();
    // drawText returns the pen position after the text, which must be the start plus the measured
    // width.
    int end = drawText(img, *c.face, kPrimaryText, 10, 40, c.text);
    EXPECT_EQ(end, 10 + textWidth(*c.face, c.text)) << c.text;
    Box b = inked(img);
    ASSERT_GT(b.count, 0) << c.text;
    EXPECT_GE(b.x0, 10) << c.text;
    // One pixel past the pen end is allowed for anti-aliased overhang.
    EXPECT_LE(b.x1, end + 1) << c.text;
    EXPECT_GE(b.y0, 40 - c.px) << c.text;  // nothing above the em box
    // The ink reaches above the middle of the em, so capitals are drawn at their full height.
    EXPECT_LT(b.y0, 40 - c.px / 2) << c.text;
    EXPECT_LE(b.y1, 40 + c.px / 3) << c.text;  // descenders stay near the baseline
    // Anti-aliased: some edge pixels are between the two colours.
    bool partial = false;
    for (int y = b.y0; y <= b.y1 && !partial; ++y)
      for (int x = b.x0; x <= b.x1 && !partial; ++x) {
        uint8_t r = img.at(x, y)[0];
        // The 20-level margins keep pixels that are nearly background or nearly text from counting
        // as in between.
        partial = r > kPageBackground.r + 20 && r < kPrimaryText.r - 20;
      }
    EXPECT_TRUE(partial) << c.text;
  }
}

TEST(Text, NonAsciiHasItsOwnGlyphs) {
  const Face& face = *pvLoadFonts().size;
  auto draw = [&](std::string_view s) {
    Image img = canvas(60, 40);
    drawText(img, face, kPrimaryText, 5, 30, s);
    return img;
  };
  // A code point the face lacks draws its placeholder glyph.
  Image missing = draw("\ue000");
  for (const char* s : {"\u00d7", "\u00e9", "\u2026", "\u00b7"}) {
    Image img = draw(s);
    EXPECT_GT(inked(img).count, 0) << s;
    // Comparing whole buffers shows each of these code points has a glyph other than the
    // placeholder.
    EXPECT_NE(img.pix, missing.pix) << s;
  }
  // The accent of é stands above the top of e.
  EXPECT_LT(inked(draw("\u00e9")).y0, inked(draw("e")).y0 - 2);
  // × is narrower than the placeholder box and centred on the x-height.
  Box times = inked(draw("\u00d7"));
  // Bottom of the × below row 16 and top above row 26: its ink overlaps the band 4 to 14 pixels
  // above the baseline 30.
  EXPECT_GT(times.y1, 30 - 14);
  EXPECT_LT(times.y0, 30 - 4);
}

TEST(Text, DrawsClippedAtTheEdges) {
  const Face& face = *pvLoadFonts().title;
  Image img = canvas(30, 10);
  // The text starts 8 pixels left of a 30×10 image and runs far past its right edge; the returned
  // end is still the unclipped one.
  int end = drawText(img, face, kPrimaryText, -8, 8, "Wide text beyond");
  EXPECT_EQ(end, -8 + textWidth(face, "Wide text beyond"));
  EXPECT_GT(inked(img).count, 0);
}

TEST(FitText, ShortensToWholeCodePoints) {
  const Face& face = *pvLoadFonts().small;
  const std::string label = "Ar\u00e9na \u00e9st, Ar\u00e9na ouest, Tribune d'honneur";
  int full = textWidth(face, label);
  // At or above the full width the label comes back untouched.
  EXPECT_EQ(fitText(face, label, full), label);
  EXPECT_EQ(fitText(face, label, full + 50), label);

  for (int max : {full - 1, full / 2, 40}) {
    std::string got = fitText(face, label, max);
    ASSERT_GE(got.size(), 3u) << max;
    // U+2026 takes three bytes in UTF-8, hence the last three bytes.
    ASSERT_EQ(got.substr(got.size() - 3), "\u2026") << max;
    std::string prefix = got.substr(0, got.size() - 3);
    EXPECT_EQ(label.compare(0, prefix.size(), prefix), 0) << max;
    EXPECT_LE(textWidth(face, got), max) << max;
    // One more code point would not have fitted.
    size_t next = prefix.size() + 1;
    while (next < label.size() && (uint8_t(label[next]) & 0xC0) == 0x80) ++next;
    EXPECT_GT(textWidth(face, label.substr(0, next) + "\u2026"), max) << max;
  }
  // Even with 1 pixel the result is the ellipsis alone, and an empty string stays empty.
  EXPECT_EQ(fitText(face, label, 1), "\u2026");
  EXPECT_EQ(fitText(face, "", 0), "");
}

TEST(PreviewGrabTime, WrapsAndStopsBeforeTheEnd) {
  struct Case {
    double duration, fps, at, want;
  };
  // From the cases: 31 s of a 30 s clip wraps to 1 and 60 s to 0; 29.99 s stays short of the end
  // at 29.94; a zero duration leaves the asked time as it is.
  const Case cases[] = {
      {30, 25, 12.5, 12.5}, {30, 25, 31, 1},      {30, 25, 29.99, 29.94}, {30, 25, 60, 0},
      {0.05, 25, 7, 7},     {30, 0, 29.5, 28.98}, {0.5, 1, 0.3, 0},       {0, 25, 3, 3},
  };
  for (const Case& c : cases) {
    VideoInfo v;
    v.duration = c.duration;
    v.fps = c.fps;
    EXPECT_NEAR(previewGrabTime(v, c.at), c.want, 1e-9) << c.duration << " " << c.at;
  }
}

previewItem item(int w, int h, std::string detail, std::string label, double scale, int page, int y) {
  previewItem it;
  it.Size = {w, h};
  it.Detail = std::move(detail);
  it.Label = std::move(label);
  it.Scale = scale;
  it.Page = page;
  it.Y = y;
  return it;
}

// The inked box of the page inside a rectangle.
Box inkedIn(const Image& page, int x0, int y0, int x1, int y1) {
  // Copies the rectangle out so inked can scan it alone.
  Image part = Image::make(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) std::copy_n(page.at(x, y), 4, part.at(x - x0, y - y0));
  Box b = inked(part);
  // Shifted back to page coordinates only when something was inked, since adding to the INT_MAX
  // bounds of an empty box would overflow.
  if (b.count) b.x0 += x0, b.x1 += x0, b.y0 += y0, b.y1 += y0;
  return b;
}

TEST(PreviewBase, HeaderAndCaptions) {
  const PreviewFaces& f = pvLoadFonts();
  std::vector<previewItem> items = {
      item(13408, 80, "94 whole tiles of 142 px", "North stand, South stand", 1, 0, 40),
      item(4000, 2000, "2 tiles edge to edge", "", 0.98, 0, 672),
      item(1920, 90, "Seamless for scrolling, 1 copy", "Elsewhere", 1, 1, 40),
  };
  // Page 0 of 3: the third item is on page 1, so it must not show here.
  Image page = previewBase(items, 0, 3, "promo", "at 12.5 s");
  ASSERT_EQ(page.w, 1920);
  ASSERT_EQ(page.h, 1080);
  EXPECT_EQ(px(page, 0, 0), (std::vector<uint8_t>{14, 15, 18, 255}));
  EXPECT_EQ(px(page, 1919, 1079), (std::vector<uint8_t>{14, 15, 18, 255}));

  // Right-aligned texts end at x 1904, so their ink starts where their width says.
  auto rightStart = [&](const std::string& s) { return 1904 - textWidth(*f.small, s); };
  // The header's right text joins the moment, the page number and the layout note with middle
  // dots.
  Box header = inkedIn(page, 960, 0, 1920, 36);
  EXPECT_NEAR(
      header.x0,
      rightStart("at 12.5 s  \u00b7  Page 1 of 3  \u00b7  1:1 pixels, long ribbons cut into 1920 px rows"),
      2);
  EXPECT_LE(header.x1, 1904);
  Box words1 = inkedIn(page, 1200, 40, 1920, 66);
  EXPECT_NEAR(words1.x0, rightStart("94 whole tiles of 142 px"), 2);
  Box words2 = inkedIn(page, 1200, 672, 1920, 698);
  // A scale below 1 adds the shown percentage to the detail words.
  EXPECT_NEAR(words2.x0, rightStart("2 tiles edge to edge (shown at 98%)"), 2);

  // Size text at x 16; the label after it; nothing of the page-1 item here.
  Box caption1 = inkedIn(page, 0, 40, 1200, 66);
  EXPECT_NEAR(caption1.x0, 16, 2);
  int e = 16 + textWidth(*f.size, "13408 \u00d7 80");
  // The label starts 14 pixels after the size text.
  EXPECT_NEAR(caption1.x1, e + 14 + textWidth(*f.small, "North stand, South stand"), 2);
  Box caption2 = inkedIn(page, 0, 672, 1200, 698);
  EXPECT_NEAR(caption2.x1, 16 + textWidth(*f.size, "4000 \u00d7 2000"), 2);  // no label
  // Between the caption bands only the background shows.
  EXPECT_EQ(inkedIn(page, 0, 70, 1920, 668).count, 0);
  EXPECT_EQ(inkedIn(page, 0, 700, 1920, 1080).count, 0);

  // The title starts at x 16 on the baseline 28, in the primary colour.
  Box title = inkedIn(page, 0, 0, 400, 36);
  EXPECT_NEAR(title.x0, 16, 2);
  EXPECT_GE(title.y0, 28 - 22);
  EXPECT_LE(title.y1, 28 + 6);

  // A single page has no page number in its header.
  Image single = previewBase({}, 0, 1, "promo", "");
  EXPECT_NEAR(inkedIn(single, 960, 0, 1920, 36).x0,
              rightStart("1:1 pixels, long ribbons cut into 1920 px rows"), 2);
}

TEST(PreviewBase, LongLabelIsCutBeforeTheLayoutWords) {
  const PreviewFaces& f = pvLoadFonts();
  std::string label;
  for (int i = 0; i < 40; ++i) label += "Stand " + std::to_string(i) + ", ";
  std::vector<previewItem> items = {item(1920, 90, "12 whole tiles of 160 px", label, 1, 0, 40)};
  Image page = previewBase(items, 0, 1, "promo", "");
  int dw = textWidth(*f.small, "12 whole tiles of 160 px");
  int e = 16 + textWidth(*f.size, "1920 \u00d7 90");
  // The label's room is 1850 less the size text's end and the layout words' width, so the cut is
  // made to that width.
  std::string cut = fitText(*f.small, label, 1850 - dw - e);
  ASSERT_NE(cut, label);
  Box words = inkedIn(page, 1904 - dw - 1, 40, 1920, 66);
  Box rest = inkedIn(page, 0, 40, 1904 - dw - 1, 66);
  EXPECT_NEAR(rest.x1, e + 14 + textWidth(*f.small, cut), 2);
  // More than 20 pixels must separate the cut label from the layout words.
  EXPECT_LT(rest.x1, words.x0 - 20);  // a clear gap before the layout words
}

}  // namespace
}  // namespace gb
