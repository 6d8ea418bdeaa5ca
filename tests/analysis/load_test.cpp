/*
 * Checks SourceLoads, which tracks loads by id: begin hands out an id and a stop token, progress
 * and end report against that id, and poll returns the state as Json. A newer begin stops the
 * older load, and the stopped load's later reports are ignored.
 */
#include "analysis/load.h"

#include <gtest/gtest.h>

namespace gb {
namespace {

using namespace std::chrono_literals;
using Clock = SourceLoads::Clock;

TEST(SourceLoads, ANewerLoadStopsTheOlderOne) {
  SourceLoads loads;
  auto first = loads.begin();
  loads.progress(first.id, 0.4);
  EXPECT_EQ(loads.poll()["progress"], 0.4);
  auto second = loads.begin();
  EXPECT_TRUE(first.stop.stop_requested());
  EXPECT_FALSE(second.stop.stop_requested());
  // The old one's reports no longer count.
  loads.progress(first.id, 0.9);
  loads.end(first.id);
  EXPECT_EQ(loads.poll(), (Json{{"loading", true}, {"progress", 0}}));
  loads.end(second.id);
  EXPECT_EQ(loads.poll()["loading"], false);
}

TEST(SourceLoads, APageThatStoppedAskingHasGone) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    bool polled;
    std::chrono::seconds quiet;
    bool stopped;
  } cases[] = {
      {"never asked (no page watches)", false, 60s, false},
      {"asked lately", true, 4s, false},
      {"asked, then silent", true, 6s, true},
  };
  for (const Case& c : cases) {
    SourceLoads loads;
    auto load = loads.begin();
    // Only a load that was polled can be stopped for silence. The cut-off lies between 4 and 6
    // seconds after the last poll.
    if (c.polled) loads.poll(t0);
    loads.progress(load.id, 0.5, t0 + c.quiet);
    EXPECT_EQ(load.stop.stop_requested(), c.stopped) << c.name;
  }
}

}  // namespace
}  // namespace gb
