// Files carried inside the executable, embedded at build time.
#pragma once

#include <string_view>

namespace gb::assets {
std::string_view index_html();
std::string_view font_regular();
std::string_view font_bold();
}  // namespace gb::assets
