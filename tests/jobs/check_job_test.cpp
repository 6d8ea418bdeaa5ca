// The delivery check inside a job: every made file (render, copies, stripped
// versions, preview video) is checked once it is in place, the status and the
// log carry the result, and "Check again" reads a file anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/clips.h"
#include "jobs/api_fixture.h"
#include "log/log.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

class CheckJobTest : public test::ApiJobTest {};

TEST_F(CheckJobTest, EveryMadeFileIsCheckedAndCanBeCheckedAgain) {
  std::string dir = test::tempDir("checkjob");
  std::string src = dir + "/promo.mp4";
  // Longer than the output, so nothing is looped.
  fs::copy_file(
      test::clip("checkjob-src-320x80.mp4",
                 {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2", "-ac",
                  "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}),
      src);
  Json screens = Json::array();
  for (const char* venue : {"North Arena", "South Arena"})
    screens.push_back({{"venue", venue}, {"screen", "Ribbon"}, {"w", 640}, {"h", 40}, {"on", true}});
  int64_t before = activityLog().since(0).last;
  Json r = post("/api/start", {{"path", src},
                               {"screens", screens},
                               {"stripped", true},
                               {"previewVideo", true},
                               {"options",
                                {{"fit", "cut"},
                                 {"fps", 25},
                                 {"duration", 1},
                                 {"fileNames", "venue"},
                                 {"timecode", "all"},
                                 {"tcStart", "10:00:00:00"}}}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"].size(), 2u) << s.dump();
  for (const Json& o : s["outputs"]) {
    EXPECT_EQ(o["status"], "done") << o.dump();
    ASSERT_EQ(o["checks"].size(), o["files"].size()) << o.dump();
    for (size_t i = 0; i < o["files"].size(); ++i) {
      const Json& c = o["checks"][i];
      EXPECT_EQ(c["path"], o["files"][i]);
      EXPECT_EQ(c["passed"], true) << c.dump();
      EXPECT_FALSE(c.contains("differences")) << c.dump();
    }
  }
  // The render, its copy, the stripped version and its copy.
  const Json& ribbon = s["outputs"][0];
  ASSERT_EQ(ribbon["files"].size(), 4u);
  EXPECT_TRUE(ribbon["checks"][0]["summary"].get<std::string>().starts_with(
      "Checked: 640 × 40 · 25 fps · 25 frames · H.264 Main "))
      << ribbon.dump();
  EXPECT_TRUE(ribbon["checks"][2]["summary"].get<std::string>().starts_with("Checked: 1920 × 1080 · 25 fps"))
      << ribbon.dump();
  EXPECT_TRUE(
      ribbon["checks"][0]["summary"].get<std::string>().ends_with(" · LTC 10:00:00:00 to 10:00:00:24"));
  std::string copy = ribbon["files"][1];
  std::string copyName = fs::path(copy).filename().string();
  bool logged = false;
  for (const auto& l : activityLog().since(before).lines)
    logged = logged || (l.kind == "info" && l.text.starts_with(copyName + ": Checked: 640 × 40"));
  EXPECT_TRUE(logged);

  // A copy cut short after the job: checked again against what the job
  // asked for, it fails, stays on disk, and its entry says why.
  auto bytes = *readFile(copy);
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  before = activityLog().since(0).last;
  Json again = post("/api/check", {{"path", copy}});
  EXPECT_EQ(again["passed"], false) << again.dump();
  ASSERT_TRUE(again.contains("differences")) << again.dump();
  std::string first = again["differences"][0];
  EXPECT_TRUE(first.starts_with("the file is cut short: its last ")) << first;
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(post("/api/status")["outputs"][0]["checks"][1], again);
  bool failedLine = false;
  for (const auto& l : activityLog().since(before).lines)
    failedLine = failedLine || (l.kind == "err" && l.text.starts_with("✗ " + copyName + ": " + first));
  EXPECT_TRUE(failedLine);

  // Any other file needs the screen's settings.
  EXPECT_EQ(post("/api/check", {{"path", src}}), Json({{"error", "the check needs the screen's size"}}));
  EXPECT_EQ(post("/api/check", {{"path", dir + "/gone.mp4"}, {"size", {{"w", 640}, {"h", 40}}}}),
            Json({{"error", "can't find that file"}}));
}

}  // namespace
}  // namespace gb
