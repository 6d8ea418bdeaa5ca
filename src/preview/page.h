// Composing preview pages: the captions of a page (previewBase), a page
// with its ribbons pasted in (previewPage) and whole preview stills
// (previewStill).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "preview/layout.h"
#include "preview/raster.h"
#include "util/result.h"
#include "util/rgb.h"

namespace gb {

inline constexpr Rgb kPageBackground{14, 15, 18};
inline constexpr Rgb kPrimaryText{236, 238, 242};
inline constexpr Rgb kSecondaryText{150, 156, 168};

// The 1920 × 1080 page `page` (from 0) of `pages`: background, the header
// line (note, page number, "1:1 pixels, ..."), the title and each item's
// caption, but no ribbon pictures.
Image previewBase(const std::vector<previewItem>& items, int page, int pages, std::string_view title,
                  std::string_view note);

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
