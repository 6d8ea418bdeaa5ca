// One LED screen of the catalogue: its venue, name, pixel size and the
// delivery spec the venue asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace gb {

struct Screen {
  std::string League{};   // "league", left out when empty
  std::string Venue{};    // "venue"
  std::string Screen{};   // "screen": the screen's name at the venue
  int W = 0;              // "w"
  int H = 0;              // "h"
  double FPS = 0;         // "fps", left out when 0; 0 = none of its own
  double Len = 0;         // "len", left out when 0; seconds, 0 = none of its own
  std::string File{};     // "file", left out when empty; "mp4", "mov", "hap", "both"
  bool TC = false;        // "tc", left out when false; wants linear timecode
  std::string Content{};  // "content", left out when empty; "static", "scrolling" or empty for any
  std::string Name{};     // "name", left out when empty; fixed tag for file names ("TL-1")
  bool On = false;        // "on": ticked for the next conversion
  int Slot = 0;           // "slot", left out when 0; custom-size slot of the page (1 to 3)

  // Display name: venue and screen joined by a blank, or whichever is not
  // empty. The league never takes part.
  std::string Label() const;

  // True when the screen takes sources of this content kind: its own kind is
  // empty or equal to `kind` (case-sensitive).
  bool appliesTo(std::string_view kind) const;

  bool operator==(const struct Screen&) const = default;
};

// The JSON form, keys in field order; empty optional keys are left out and
// whole-number floats print without ".0".
Json toJson(const Screen& s);
// An array; an empty list gives [] (never null).
Json toJson(const std::vector<Screen>& list);

// Lenient reading: keys match without regard to case, unknown keys are
// ignored, missing keys and null leave the field as it was; a wrong type is
// an error.
Status fromJson(const Json& j, Screen& out);
// Replaces `out` with the array's records; null leaves `out` unchanged.
Status fromJson(const Json& j, std::vector<Screen>& out);

}  // namespace gb
