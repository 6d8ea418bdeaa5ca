// The subsystem routes reached through the real API frame.
#include "app/routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/server.h"
#include "catalogue/saved.h"
#include "common/clips.h"
#include "common/local_api.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
constexpr const char* kToken = "ffeeddccbbaa99887766554433221100";

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    app.ffmpeg = app.ffmpegHap = test::ffmpegPath();
    app.token = kToken;
    api = std::make_unique<test::LocalApi>(app);
  }
  std::pair<int, Json> post(const std::string& path, const std::string& body) {
    return api->post(path, body);
  }

  std::string dir = test::tempDir("routes");
  App app{dir};
  std::unique_ptr<test::LocalApi> api;
};

TEST_F(RoutesTest, SavedScreensRoundTrip) {
  auto [st0, first] = post("/api/screens", "");
  EXPECT_EQ(st0, 200);
  EXPECT_EQ(first["screens"].size(), 99u);  // nothing saved: the built-in list

  Json list = Json::array(
      {{{"venue", "Oval"}, {"screen", "Fascia"}, {"w", 1920}, {"h", 90}, {"fps", 50}, {"on", true}}});
  EXPECT_EQ(post("/api/screens/save", Json({{"screens", list}}).dump()).second, Json({{"ok", true}}));
  auto [st1, saved] = post("/api/screens", "{}");
  EXPECT_EQ(saved["screens"], list);
  EXPECT_EQ(saved["saved"], true) << saved.dump();

  // An empty list stays an empty saved list.
  post("/api/screens/save", R"({"screens": []})");
  EXPECT_EQ(post("/api/screens", "{}").second["screens"], Json::array());

  // A body that doesn't decode is refused and writes nothing.
  auto [st2, bad] = post("/api/screens/save", "{\"screens\": [");
  EXPECT_EQ(st2, 400);
  EXPECT_TRUE(bad.contains("error"));
  EXPECT_EQ(post("/api/screens", "{}").second["screens"], Json::array());
}

TEST_F(RoutesTest, ProbeAndReveal) {
  std::string clip = test::clip("routes-probe.mp4", {"-f", "lavfi", "-i", "color=c=white:s=320x80:r=25:d=1",
                                                     "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  auto [st, r] = post("/api/probe", Json({{"path", clip}}).dump());
  EXPECT_EQ(st, 200);
  EXPECT_EQ(r["info"]["width"], 320) << r.dump();
  EXPECT_EQ(r["info"]["height"], 80);
  EXPECT_EQ(r["background"], "#FFFFFF");

  EXPECT_EQ(post("/api/probe", R"({"path": ""})").second, Json({{"error", "no file given"}}));
  EXPECT_EQ(post("/api/probe", Json({{"path", dir + "/none.mp4"}}).dump()).second,
            Json({{"error", "can't find that file"}}));
  EXPECT_EQ(post("/api/reveal", "nope").first, 400);
  // Reveal shows folders only: with a file as the parent, the fallback of
  // opening the folder would have opened the file itself.
  EXPECT_EQ(post("/api/reveal", Json({{"path", clip + "/x"}}).dump()).second,
            Json({{"error", "can't show " + clip + "/x: " + clip + " isn't a folder"}}));
}

}  // namespace
}  // namespace gb
