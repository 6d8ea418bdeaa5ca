#include "preview/video.h"

#include <fmt/format.h>

namespace gb {

namespace {

// The path without its extension: the last "." and what follows, when no
// slash or backslash follows that dot.
std::string_view withoutExtension(std::string_view p) {
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || p.find_first_of("/\\", dot) != std::string_view::npos) return p;
  return p.substr(0, dot);
}

}  // namespace

std::vector<std::string> previewVideoFiles(std::string_view source, int pages) {
  std::string base = std::string(withoutExtension(source)) + "_PREVIEW_1920x1080";
  std::vector<std::string> out;
  for (int p = 0; p < pages; ++p)
    out.push_back(p == 0 ? base + ".mp4" : fmt::format("{}_page{}.mp4", base, p + 1));
  return out;
}

}  // namespace gb
