// PNG encoding of preview pages (8-bit RGB or RGBA, non-interlaced).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace gb {

// The two compression settings: Fastest for pages shown at once in the
// page's preview panel, Default for images that are kept (the preview
// video's page backgrounds).
enum class PngLevel { Fastest, Default };

// Encodes `rgba` (w × h pixels, 4 bytes each, rows top to bottom, no
// padding) as a PNG file in memory, without the alpha channel when every
// pixel is opaque. Fails with "png: <reason>" on a size
// mismatch or an encoder error.
Result<std::string> encodePNG(std::span<const uint8_t> rgba, int w, int h, PngLevel level);

}  // namespace gb
