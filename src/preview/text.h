// Text on preview pages: the embedded faces, measuring, drawing and
// shortening text.
//
// Thread-safety: the faces are made once per process and may be used from
// any thread (each face serialises its own glyph loading).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "preview/raster.h"
#include "util/rgb.h"

namespace gb {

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

}  // namespace gb
