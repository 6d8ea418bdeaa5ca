// Drawing the preview pages: the embedded faces and text, the integer box
// filter that scales grabbed frames, pasting frame blocks onto a page, the
// captions of a page (previewBase) and whole preview stills (previewStill).
//
// Images: pages are RGBA, 4 bytes a pixel, fully opaque; frames are packed
// RGB, 3 bytes a pixel, rows top to bottom, no padding.
//
// Thread-safety: the faces are made once per process and may be used from
// any thread (each face serialises its own glyph loading); every other
// function works only on its arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "preview/layout.h"
#include "util/result.h"
#include "util/rgb.h"

namespace gb {

inline constexpr Rgb kPageBackground{14, 15, 18};
inline constexpr Rgb kPrimaryText{236, 238, 242};
inline constexpr Rgb kSecondaryText{150, 156, 168};

// An RGBA image, 4 bytes a pixel, rows top to bottom.
struct Image {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pix;

  // A w × h image, transparent black.
  static Image make(int w, int h);
  uint8_t* at(int x, int y) { return pix.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
  const uint8_t* at(int x, int y) const { return pix.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
};

// Sets every pixel to `c`, opaque (replacing, not blending).
void fillImage(Image& img, Rgb c);

// One face of the embedded family at one size: 72 dpi, so a point is a
// pixel, full hinting, anti-aliased. Glyphs are rendered once and kept.
class Face;

// Makes a face from the embedded bold or regular file at `px` pixels
// (px × 64 rounded, in 1/64 px). The embedded files always parse; a face
// that does not is a fatal internal error (the process aborts).
std::shared_ptr<const Face> pvFace(bool bold, double px);

// The three faces of a page.
struct PreviewFaces {
  std::shared_ptr<const Face> title;  // bold 22: the page title
  std::shared_ptr<const Face> size;   // bold 19: each ribbon's "w × h"
  std::shared_ptr<const Face> small;  // regular 17: header line, layout words, labels
};

// Makes the three faces on the first call; later and concurrent calls wait
// for it and get the same faces.
const PreviewFaces& pvLoadFonts();

// The advance width of `text` (UTF-8) in whole pixels: the glyph advances
// summed in 1/64 px, then rounded (add 32, divide by 64 rounding down).
int textWidth(const Face& face, std::string_view text);

// Draws `text` with its first glyph's origin at (x, y), y being the
// baseline, blending `c` over what is there; glyphs are clipped to the
// image. Returns the x where the text ends, rounded to the nearest pixel.
// Bytes that are not UTF-8 are drawn as U+FFFD.
int drawText(Image& img, const Face& face, Rgb c, int x, int y, std::string_view text);

// `text` when it is at most `maxW` pixels wide; else its longest prefix of
// whole code points that fits followed by "…"; "…" alone when none fits.
std::string fitText(const Face& face, std::string_view text, int maxW);

// Copies the w × h block of `frame` (an RGB frame `frameW` pixels wide)
// starting at row 0 and column `srcX` onto `page` at (x, y), with alpha 255.
// Parts of the block outside the frame or the page are skipped.
void pasteRGB(Image& page, std::span<const uint8_t> frame, int frameW, int srcX, int w, int h, int x, int y);

// Scales an RGB frame of sw × sh to dw × dh with an integer box filter: each
// target pixel is the rounded mean of the source pixels of its box. Equal
// sizes give a copy of the frame.
std::vector<uint8_t> shrinkRGB(std::span<const uint8_t> frame, int sw, int sh, int dw, int dh);

// The 1920 × 1080 page `page` (from 0) of `pages`: background, the header
// line (note, page number, "1:1 pixels, ..."), the title and each item's
// caption, but no ribbon pictures.
Image previewBase(const std::vector<previewItem>& items, int page, int pages, std::string_view title,
                  std::string_view note);

// One RGB frame of `item`'s output at full output size at `t` seconds,
// grabbed with `ffmpeg` through the output's own filter graph, or for a
// "smart" item grabbed at tile size and rebuilt with the item's plan; or the
// grab's "couldn't read a frame: ..." error.
Result<std::vector<uint8_t>> ribbonFrame(const std::string& ffmpeg, const VideoInfo& info, double t,
                                         const previewItem& item, std::stop_token stop = {});

// The filter graph of a ribbon's preview frame: the output's own graph
// without a frame-rate step, then packed RGB, ending in the label "[o]".
std::string ribbonGraph(const VideoInfo& info, const previewItem& item);

// How a grab reaches `t` seconds: the input arguments ("-ss" before "-i"
// where the container seeks by an index, else "-i" alone) and the filter
// that goes first on the decoded pictures ("trim=start=...," where the
// moment is reached by decoding from the start, else nothing).
std::vector<std::string> seekInput(const VideoInfo& info, double t);
std::string seekFilter(const VideoInfo& info, double t);

// The frames of several non-smart `items` at `t` seconds from one ffmpeg
// run: the moment is decoded once and split into each item's own graph
// (ribbonGraph; whole tiles as a narrower ribbon widened again, see
// tileRepeatOf), so every frame has the pixels a separate grab gives. One
// result per item, in order; an item the run did not deliver gets the
// run's "couldn't read a frame: ..." error.
std::vector<Result<std::vector<uint8_t>>> ribbonFrames(const std::string& ffmpeg, const VideoInfo& info,
                                                       double t, const std::vector<const previewItem*>& items,
                                                       std::stop_token stop = {});

// The moment previews grab for a requested time `at`: within the source
// (the remainder of `at` by the duration), and no later than one frame and
// 20 ms before its end, for sources longer than 0.1 s. Always 0 for a still
// picture.
double previewGrabTime(const VideoInfo& info, double at);

// The frames of `items` at `t` seconds (a grab time, see previewGrabTime),
// each at its output's full size, or an item's "couldn't read a frame: ..."
// error; atStart marks the items shown at 0 s instead. All come from one
// ffmpeg run where there are two grabs or more: each non-smart item's own
// graph (whole tiles grabbed narrower, as ribbonFrames does), and one grab at tile size per distinct tile size of the smart
// items, each rebuilt with its own plan. A lone grab and any item that run
// missed are grabbed on their own, at most 3 ffmpeg processes at once, and
// a failed grab after 0 s is tried once more at 0 s.
struct previewFrameSet {
  std::vector<Result<std::vector<uint8_t>>> frames;
  std::vector<char> atStart;
};
previewFrameSet previewFrames(const std::string& ffmpeg, const VideoInfo& info,
                              const std::vector<previewItem>& items, double t);

// Page `page` of `pages`: previewBase with each item's frame (one per item,
// at full output size, as previewFrames gives them) pasted into its strip
// and rows; an item whose frame failed is left out.
Image previewPage(const std::vector<previewItem>& items,
                  const std::vector<Result<std::vector<uint8_t>>>& frames, int page, int pages,
                  std::string_view title, std::string_view note);

// The preview pages of laid-out `items` (see layoutPreview) at `at`
// seconds, one PNG file (fastest compression) per page, in page order,
// drawn and compressed on as many threads as there are cores. The frames
// come from previewFrames; the first failed item's error fails the whole
// still and nothing is drawn. Logs one "info" line with the time taken,
// whatever the outcome.
Result<std::vector<std::string>> previewStill(const std::string& ffmpeg, const VideoInfo& info,
                                              const std::vector<previewItem>& items, int pages, double at);

}  // namespace gb
