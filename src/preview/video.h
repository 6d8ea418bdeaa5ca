// The 1920 × 1080 preview video of all ribbons of a job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gb {

// One file per preview page, in page order, next to the source:
// stem_PREVIEW_1920x1080.mp4, then stem_PREVIEW_1920x1080_page2.mp4, ...
std::vector<std::string> previewVideoFiles(std::string_view source, int pages);

}  // namespace gb
