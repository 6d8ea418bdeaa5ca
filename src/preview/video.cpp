#include "preview/video.h"

#include <fmt/format.h>

#include "util/text.h"

namespace gb {

std::vector<std::string> previewVideoFiles(std::string_view source, int pages) {
  std::string base =
      std::string(source.substr(0, source.size() - pathExtension(source).size())) + "_PREVIEW_1920x1080";
  std::vector<std::string> out;
  for (int p = 0; p < pages; ++p)
    out.push_back(p == 0 ? base + ".mp4" : fmt::format("{}_page{}.mp4", base, p + 1));
  return out;
}

}  // namespace gb
