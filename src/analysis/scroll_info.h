// The scroll detection result, shared by the probe (which sends it to the
// page) and the scroll detector (which fills it). An all-empty record means
// "not scrolling, share 0" and is what a failed detection becomes.
#pragma once

#include <fmt/format.h>

#include <string>

#include "util/json.h"

namespace gb {

struct ScrollInfo {
  bool scrolling = false;
  std::string direction;  // "left" or "right" (the way the content moves); empty when not scrolling
  double speed = 0;       // source pixels per second, a whole number; 0 when not scrolling
  bool seamless = false;  // left and right edges join without a seam (only when scrolling)
  double share = 0;       // fraction of moving frame pairs that moved by the common shift, 0..1

  // One line for the activity log and the command line.
  std::string Describe() const {
    if (!scrolling) {
      if (share < 0.15) return "doesn't scroll";
      return fmt::format("mostly doesn't scroll (it moves sideways about {:.0f}% of the time)", 100 * share);
    }
    return fmt::format("scrolls {} at about {:.0f} px/s", direction, speed) +
           (seamless ? "; its edges join seamlessly"
                     : "; its left and right edges don't line up, so a join may show");
  }
};

// The page's form: "direction" is left out when empty and "speed" when 0.
inline Json toJson(const ScrollInfo& s) {
  Json j = Json::object();
  j["scrolling"] = s.scrolling;
  if (!s.direction.empty()) j["direction"] = s.direction;
  if (s.speed != 0) j["speed"] = jsonNumber(s.speed);
  j["seamless"] = s.seamless;
  j["share"] = jsonNumber(s.share);
  return j;
}

}  // namespace gb
