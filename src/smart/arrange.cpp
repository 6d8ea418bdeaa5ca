/*
 * Builds the column plan for smart extend from an analysis of one tile. It tries the floor and
 * ceiling of (OW − tw) / segment as the number of segment copies to insert (or, if negative,
 * remove) at the cut, then keeps the option whose leftover width the flat columns can best absorb.
 * spreadGaps then spreads that leftover through the flat runs; any list still not OW long is
 * linearly resampled. Finally, each output column gets source indices m0/m1, a blend fraction, and
 * background-correction tables derived from the smoothed per-column colours.
 */
#include "smart/arrange.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace gb::smart {

namespace {

// One candidate arrangement of tile columns.
struct Option {
  // Set when there are too few flat columns: at least 3 per added column, or 2.5 per removed one,
  // are needed.
  bool bad = false;  // the difference can't be absorbed in the flat columns
  int absR = 0;
  // For n ≥ 0 the segment appears n + 1 times, the original plus n copies; for n < 0, −n segments
  // after the cut are dropped.
  int kc = 0;  // segments added at the cut (negative: removed)
  std::vector<int> cols;
  int r = 0;  // output width minus cols.size()
};

// A stretch [s, e) of arrangement positions whose tile columns are flat.
struct Run {
  int s = 0;
  int e = 0;
};

}  // namespace

// Runs are found by column value through `flat`, and entries are added or removed only inside
// them. With no flat runs, or r == 0, the input comes back unchanged.
std::vector<int> spreadGaps(std::span<const int> cols, const std::vector<bool>& flat, int r) {
  const int n = static_cast<int>(cols.size());
  std::vector<Run> runs;
  for (int i = 0; i < n;) {
    if (!flat[cols[i]]) {
      ++i;
      continue;
    }
    int e = i;
    while (e < n && flat[cols[e]]) ++e;
    runs.push_back({i, e});
    i = e;
  }
  int64_t T = 0;
  for (const Run& run : runs) T += run.e - run.s;
  const int m = std::abs(r);
  if (T == 0 || m == 0) return {cols.begin(), cols.end()};

  std::vector<int64_t> share(runs.size());
  std::vector<double> rest(runs.size());
  int64_t given = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    // Each run's share is proportional to its length. For example, m = 3 with two runs of 5 gives
    // 1.5 each, so the shares are 1 and 1 with rests of 0.5. The stable sort then hands the
    // leftover unit to the first run, giving 2 and 1.
    double x = static_cast<double>(m) * (runs[k].e - runs[k].s) / static_cast<double>(T);
    share[k] = static_cast<int64_t>(x);
    rest[k] = x - static_cast<double>(share[k]);
    given += share[k];
  }
  // Leftover units go to the largest remainders; among equals the earlier run.
  std::vector<size_t> order(runs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rest[a] > rest[b]; });
  for (size_t i = 0; i < order.size() && given < m; ++i) {
    ++share[order[i]];
    ++given;
  }

  std::vector<int> marks(n, 0);
  for (size_t k = 0; k < runs.size(); ++k) {
    const int len = runs[k].e - runs[k].s;
    int64_t c = share[k];
    // A run cannot lose more columns than it has, so a removal may fall short of |r|. arrange then
    // resamples the longer list.
    if (r < 0) c = std::min<int64_t>(c, len);
    for (int64_t d = 0; d < c; ++d) {
      // Marks sit at the middles of c equal slices, for example len 10 and c 2 give offsets 2 and
      // 7. When adding with c > len, several marks can land on one column.
      const auto at = static_cast<int>((static_cast<double>(d) + 0.5) * len / static_cast<double>(c));
      ++marks[runs[k].s + at];
    }
  }

  std::vector<int> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, n + static_cast<int64_t>(r))));
  for (int i = 0; i < n; ++i) {
    if (r > 0) {
      for (int k = 0; k <= marks[i]; ++k) out.push_back(cols[i]);
    } else if (marks[i] == 0) {
      out.push_back(cols[i]);
    }
  }
  return out;
}

Result<SmartPlan> arrange(const Analysis& a) {
  const int tw = a.tw, OW = a.OW, p = a.segment, cut = a.cut, match = a.cut + a.segment;
  // Example: tw 1000, OW 1450, segment 200 gives q 2.25. n = 2 yields 1400 columns (r = 50), and n
  // = 3 yields 1600 (r = −150).
  const double q = static_cast<double>(OW - tw) / p;
  const double counts[2] = {std::floor(q), std::ceil(q)};

  bool have = false;
  Option best;
  for (double count : counts) {
    const int n = static_cast<int>(count);
    Option o;
    o.kc = n;
    if (n < 0) {
      const int64_t from = cut + static_cast<int64_t>(-n) * p;
      // No option is built if removing the segments would leave nothing after the cut.
      if (from >= tw) continue;
      for (int x = 0; x < cut; ++x) o.cols.push_back(x);
      for (int64_t x = from; x < tw; ++x) o.cols.push_back(static_cast<int>(x));
    } else {
      o.cols.reserve(static_cast<size_t>(tw) + static_cast<size_t>(n) * p);
      for (int x = 0; x < cut; ++x) o.cols.push_back(x);
      for (int k = 0; k <= n; ++k) {
        for (int x = cut; x < match; ++x) o.cols.push_back(x);
      }
      for (int x = match; x < tw; ++x) o.cols.push_back(x);
    }
    o.r = OW - static_cast<int>(o.cols.size());
    o.absR = std::abs(o.r);
    int64_t K = 0;
    for (int c : o.cols) K += a.flat[c] ? 1 : 0;
    const double k = static_cast<double>(K);
    const bool ok = o.r == 0 || (o.r > 0 && k >= 3.0 * o.r) || (o.r < 0 && k >= 2.5 * -o.r);
    o.bad = !ok;
    // The first option always wins, and a feasible one beats an infeasible one. Among equals, the
    // smaller |r| wins, and on a tie the floor count is kept.
    if (!have || (!o.bad && best.bad) || (o.bad == best.bad && o.absR < best.absR)) {
      best = std::move(o);
      have = true;
    }
  }
  // Reached only when both counts are negative and both were skipped.
  if (!have) return fail(ErrorKind::Invalid, "output is too small to rearrange this video");

  SmartPlan plan;
  plan.SrcW = tw;
  plan.H = a.H;
  plan.OutW = OW;
  plan.Period = a.period;
  plan.Copies = best.kc;
  plan.Residual = best.r;
  plan.Gradient = a.gradient;

  std::vector<int> list =
      best.r != 0 && !best.bad ? spreadGaps(best.cols, a.flat, best.r) : std::move(best.cols);
  const int L = static_cast<int>(list.size());
  // The list may differ from OW by at most 8%, for example 920 to 1080 columns when OW is 1000.
  if (std::fabs(static_cast<double>(L - OW)) / OW > 0.08) {
    return fail(ErrorKind::Invalid, "the artwork doesn't divide well into this width");
  }
  plan.m0.resize(OW);
  plan.m1.resize(OW);
  plan.fr.assign(OW, 0.0f);
  if (L == OW) {
    plan.m0 = list;
    plan.m1 = list;
  } else {
    plan.Resampled = true;
    for (int x = 0; x < OW; ++x) {
      // Maps output column 0 to list[0] and OW − 1 to list[L − 1]. m0 and m1 are the neighbours,
      // and fr is the weight of m1.
      const double pos = static_cast<double>(L - 1) * x / std::max(1, OW - 1);
      const int i0 = static_cast<int>(pos);
      const int i1 = std::min(i0 + 1, L - 1);
      plan.m0[x] = list[i0];
      plan.m1[x] = list[i1];
      plan.fr[x] = static_cast<float>(pos - i0);
    }
  }

  const std::vector<float>& P = a.smoothed;
  plan.gm.resize(static_cast<size_t>(OW) * 3);
  plan.dg.resize(static_cast<size_t>(OW) * 3);
  plan.gsum.resize(OW);
  plan.denW.resize(OW);
  plan.denB.resize(OW);
  for (int x = 0; x < OW; ++x) {
    // s stretches the source evenly over the output, giving S, the stretched background colour. dg
    // holds S minus the mapped colour J. The denominators are floored at 1 so they never divide by
    // zero.
    const double s = static_cast<double>(tw - 1) * x / std::max(1, OW - 1);
    const int a0 = static_cast<int>(s);
    const int a1 = std::min(a0 + 1, tw - 1);
    const float t = static_cast<float>(s - a0);
    const float f = plan.fr[x];
    float sum = 0, white = 0;
    for (int c = 0; c < 3; ++c) {
      const float J = P[plan.m1[x] * 3 + c] * f + (1 - f) * P[plan.m0[x] * 3 + c];
      const float S = (1 - t) * P[a0 * 3 + c] + P[a1 * 3 + c] * t;
      plan.gm[x * 3 + c] = J;
      plan.dg[x * 3 + c] = S - J;
      sum += J;
      white += 255 - J;
    }
    plan.gsum[x] = sum;
    plan.denW[x] = 1 / std::max(1.0f, white);
    plan.denB[x] = 1 / std::max(1.0f, sum);
  }
  return plan;
}

std::string SmartPlan::Describe() const {
  std::string s = fmt::format("Smart extend: artwork repeats every {}px", Period);
  if (Copies >= 1) {
    s += fmt::format(", {} more repeat{} added in the middle", Copies, Copies == 1 ? "" : "s");
  } else if (Copies < 0) {
    s += fmt::format(", {} repeat{} taken out of the middle", -Copies, -Copies == 1 ? "" : "s");
  }
  // Example: Residual −40 without resampling reads "gaps tightened by 40px in total". A resampled
  // plan with Residual 0 adds no phrase.
  if (Residual != 0 && Resampled) {
    s += fmt::format(", resized {:.1f}% to fit exactly", 100.0 * std::abs(Residual) / OutW);
  } else if (Residual < 0 && !Resampled) {
    s += fmt::format(", gaps tightened by {}px in total", -Residual);
  } else if (Residual > 0 && !Resampled) {
    s += fmt::format(", {}px extra spread across the gaps", Residual);
  }
  if (Gradient) s += ", background gradient stretched to fit";
  return s;
}

}  // namespace gb::smart
