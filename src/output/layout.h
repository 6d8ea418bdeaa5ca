// Tile layout: how copies of the source, scaled to a ribbon's height, fill
// the ribbon's width.
//
// The source's facts are passed as plain numbers (its displayed width and
// height in pixels), so callers hand over what the probe found.
#pragma once

#include <string>

#include "output/options.h"
#include "output/size.h"
#include "util/json.h"

namespace gb {

struct Layout {
  int TileW = 0;       // "tileW": width of one tile in output pixels
  int Tiles = 0;       // "tiles": number of tiles placed
  int Offset = 0;      // "offset": background before the first tile ("center"); negative when
                       // the single tile is wider than the ribbon
  int GapEnd = 0;      // "gapEnd": background after the last tile ("center")
  double Stretch = 0;  // "stretch", left out when 0: "wrap" only, output width / (TileW × Tiles)

  bool operator==(const Layout&) const = default;
};

Json toJson(const Layout& l);

// The width of the source scaled to `outH` keeping its aspect ratio, rounded
// (halves away from zero), at least 1.
int TileWidth(int sourceW, int sourceH, int outH);

// The layout of `out` in the mode `o.Fit`: wrap, cut, or whole centred tiles
// for any other mode.
Layout PlanLayout(int sourceW, int sourceH, Size out, const Options& o);

// `o.Fit` unless it is Auto; otherwise Center when the ribbon holds exactly
// one tile or at least two, else Smart. Never Auto.
FitMode ResolveMode(int sourceW, int sourceH, Size out, const Options& o);

}  // namespace gb
