#include "smart/arrange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <optional>

namespace gb {
namespace {

using smart::Analysis;

// A 1000-column tile cut at 300 with a 200-column segment, on a plain
// background; `flatTo` marks tile columns 0 .. flatTo - 1 as plain gap.
Analysis analysis(int OW, int flatTo, bool gradient = false) {
  Analysis a;
  a.tw = 1000;
  a.H = 40;
  a.OW = OW;
  a.period = 200;
  a.gradient = gradient;
  a.cut = 300;
  a.segment = 200;
  a.smoothed.resize(3000);
  for (int x = 0; x < 1000; ++x) {
    a.smoothed[x * 3] = 100;
    a.smoothed[x * 3 + 1] = 50;
    a.smoothed[x * 3 + 2] = 25;
  }
  a.flat.assign(1000, false);
  for (int x = 0; x < flatTo; ++x) a.flat[x] = true;
  return a;
}

constexpr const char* kBase = "Smart extend: artwork repeats every 200px";

TEST(Arrange, ChoosesCountsAndAbsorbsTheRest) {
  struct Case {
    const char* name;
    int OW, flatTo;
    bool gradient;
    int copies, residual;
    bool resampled;
    std::string describe;
  };
  const Case cases[] = {
      {"two whole repeats", 1400, 0, false, 2, 0, false, ", 2 more repeats added in the middle"},
      {"one whole repeat", 1200, 0, false, 1, 0, false, ", 1 more repeat added in the middle"},
      {"gradient noted", 1400, 0, true, 2, 0, false,
       ", 2 more repeats added in the middle, background gradient stretched to fit"},
      {"10 more with 40 flat", 1210, 40, false, 1, 10, false,
       ", 1 more repeat added in the middle, 10px extra spread across the gaps"},
      {"10 more with 20 flat", 1210, 20, false, 1, 10, true,
       ", 1 more repeat added in the middle, resized 0.8% to fit exactly"},
      {"10 fewer with 40 flat", 1190, 40, false, 1, -10, false,
       ", 1 more repeat added in the middle, gaps tightened by 10px in total"},
      {"narrower, a repeat removed", 840, 300, false, -1, 40, false,
       ", 1 repeat taken out of the middle, 40px extra spread across the gaps"},
      {"narrower, closer without removing", 960, 0, false, 0, -40, true, ", resized 4.2% to fit exactly"},
      {"same width", 1000, 0, false, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = smart::arrange(analysis(c.OW, c.flatTo, c.gradient));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->SrcW, 1000);
    EXPECT_EQ(plan->H, 40);
    EXPECT_EQ(plan->OutW, c.OW);
    EXPECT_EQ(plan->Period, 200);
    EXPECT_EQ(plan->Copies, c.copies);
    EXPECT_EQ(plan->Residual, c.residual);
    EXPECT_EQ(plan->Resampled, c.resampled);
    EXPECT_EQ(plan->Gradient, c.gradient);
    EXPECT_EQ(plan->Describe(), kBase + c.describe);
    for (auto* v : {&plan->m0, &plan->m1}) {
      ASSERT_EQ(v->size(), static_cast<size_t>(c.OW));
      for (int col : *v) ASSERT_TRUE(col >= 0 && col < 1000) << col;
    }
    ASSERT_EQ(plan->fr.size(), static_cast<size_t>(c.OW));
    if (!c.resampled) {
      EXPECT_EQ(plan->m0, plan->m1);
      EXPECT_THAT(plan->fr, testing::Each(0.0f));
    } else {
      EXPECT_THAT(plan->fr, testing::Each(testing::AllOf(testing::Ge(0.0f), testing::Lt(1.0f))));
      EXPECT_EQ(plan->m0.front(), 0);
      EXPECT_EQ(plan->m1.back(), 999);
    }
    // Without resizing the map keeps the source order: the left part, the
    // segments and the right part, with gap columns only doubled or dropped.
    if (!c.resampled && c.residual == 0) {
      for (int x = 0; x < 300; ++x) ASSERT_EQ(plan->m0[x], x);
      for (int x = 300; x < 300 + 200 * (c.copies + 1); ++x) ASSERT_EQ(plan->m0[x], 300 + (x - 300) % 200);
      for (int x = 300 + 200 * (c.copies + 1); x < c.OW; ++x) ASSERT_EQ(plan->m0[x], x - 200 * c.copies);
    }
  }
}

TEST(Arrange, Failures) {
  struct Case {
    const char* name;
    int OW;
    const char* want;
  };
  const Case cases[] = {
      // Neither 0 nor 1 repeat comes within 8 % and there are no gaps.
      {"between counts", 1100, "the artwork doesn't divide well into this width"},
      // Removing 4 or 5 segments after the cut would run past the tile.
      {"far too small", 100, "output is too small to rearrange this video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = smart::arrange(analysis(c.OW, 0));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.want);
  }
}

TEST(Arrange, GradientTables) {
  // Constant background: the map puts the same colour everywhere and the
  // stretched background equals it.
  auto plan = smart::arrange(analysis(1210, 20));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->gm.size(), 3630u);
  ASSERT_EQ(plan->dg.size(), 3630u);
  for (int x : {0, 605, 1209}) {
    EXPECT_FLOAT_EQ(plan->gm[x * 3], 100);
    EXPECT_FLOAT_EQ(plan->gm[x * 3 + 2], 25);
    EXPECT_NEAR(plan->dg[x * 3 + 1], 0, 1e-4);
    EXPECT_FLOAT_EQ(plan->gsum[x], 175);
    EXPECT_FLOAT_EQ(plan->denW[x], 1.0f / 590);
    EXPECT_FLOAT_EQ(plan->denB[x], 1.0f / 175);
  }

  // A ramp: the map repeats part of it, the stretch spreads it evenly.
  Analysis a = analysis(1400, 0, true);
  for (int x = 0; x < 1000; ++x)
    a.smoothed[x * 3] = a.smoothed[x * 3 + 1] = a.smoothed[x * 3 + 2] = x * 0.25f;
  auto ramp = smart::arrange(a);
  ASSERT_TRUE(ramp);
  // Output column 700 takes tile column 300; the stretch lands at 999 * 700 / 1399.
  EXPECT_EQ(ramp->m0[700], 300);
  EXPECT_FLOAT_EQ(ramp->gm[700 * 3], 75);
  EXPECT_NEAR(ramp->dg[700 * 3], 0.25 * 999.0 * 700 / 1399 - 75, 1e-3);
  EXPECT_NEAR(ramp->dg[1399 * 3], 0, 1e-4);
  // Black background: the sums are clamped to 1.
  EXPECT_FLOAT_EQ(ramp->denB[0], 1);
}

// How often each tile column appears in a list.
std::map<int, int> counts(const std::vector<int>& v) {
  std::map<int, int> m;
  for (int c : v) ++m[c];
  return m;
}

TEST(SpreadGaps, SharesAndPositions) {
  struct Case {
    const char* name;
    int n;                                      // list 0 .. n - 1
    std::vector<std::pair<int, int>> flatRuns;  // [from, to)
    int r;
    std::vector<int> touched;  // columns doubled (r > 0) or dropped (r < 0)
  };
  const Case cases[] = {
      {"one run, 5 more", 20, {{0, 10}}, 5, {1, 3, 5, 7, 9}},
      {"one run, 5 fewer", 20, {{0, 10}}, -5, {1, 3, 5, 7, 9}},
      // Shares 7.5 and 2.5: the leftover unit goes to the earlier run.
      {"two runs 30 and 10", 60, {{5, 35}, {40, 50}}, 10, {6, 10, 14, 18, 21, 25, 29, 33, 42, 47}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> list(c.n);
    std::iota(list.begin(), list.end(), 0);
    std::vector<bool> flat(c.n, false);
    for (auto [from, to] : c.flatRuns)
      for (int x = from; x < to; ++x) flat[x] = true;
    std::vector<int> out = smart::spreadGaps(list, flat, c.r);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.n + c.r));
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    auto seen = counts(out);
    for (int x = 0; x < c.n; ++x) {
      bool touched = std::find(c.touched.begin(), c.touched.end(), x) != c.touched.end();
      int want = touched ? (c.r > 0 ? 2 : 0) : 1;
      EXPECT_EQ(seen[x], want) << "column " << x;
    }
  }
}

TEST(SpreadGaps, MoreThanARunHoldsDoublesUp) {
  std::vector<int> list = {0, 1, 2, 3};
  std::vector<bool> flat = {false, true, true, false};
  EXPECT_EQ(smart::spreadGaps(list, flat, 5), (std::vector<int>{0, 1, 1, 1, 2, 2, 2, 2, 3}));
}

}  // namespace
}  // namespace gb
