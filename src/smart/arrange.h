// Smart extend arrangement: how many whole repeats to insert or remove at
// the cut so the tile comes closest to the output width, where the rest goes
// (the plain gaps, or a small resize), and the column map and background
// correction tables that rendering applies.
#pragma once

#include <span>
#include <vector>

#include "smart/plan.h"
#include "util/result.h"

namespace gb::smart {

// Returns `cols` with |r| entries added (r > 0) or removed (r < 0) inside the
// runs of flat columns, shared among the runs in proportion to their length
// and spread evenly inside each. `flat` is indexed by tile column.
// REQUIRES: r != 0; every entry of cols is an index into flat.
std::vector<int> spreadGaps(std::span<const int> cols, const std::vector<bool>& flat, int r);

// Turns the analysis into the finished plan. Fails with "output is too small
// to rearrange this video" or "the artwork doesn't divide well into this
// width".
Result<SmartPlan> arrange(const Analysis& a);

}  // namespace gb::smart
