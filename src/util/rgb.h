// The one colour type: 8 bits a channel, as pages, frames and "#RRGGBB"
// texts hold them.
#pragma once

#include <cstdint>

namespace gb {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

}  // namespace gb
