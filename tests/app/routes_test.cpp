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
#include "common/env.h"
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

#ifndef _WIN32
// The page points the user to the path box with the reason the dialog
// failed; the reason comes from what kind of failure the platform layer
// reported, so a failure that loses its kind on the way shows the wrong one.
TEST_F(RoutesTest, PickFailuresTellWhyTheDialogCantOpen) {
  const std::string fake = (fs::path(GB_BINARY).parent_path() / "tests" / "fake_desktop").string();
  const std::string tail = ". Paste the video's full path into the box instead.";
  struct Case {
    const char* name;
    bool zenity;
    const char* status;
    const char* err;
    std::string why;
  } cases[] = {
      {"no-display", true, "1", "(zenity:123): Gtk-WARNING **: cannot open display: \n",
       "there's no desktop display to show it on"},
      {"no-dialog-program", false, "", "", "no file dialog program (zenity or kdialog) is installed"},
      {"dialog-failed", true, "255", "", "the dialog program failed (the details are in Diagnostics)"},
  };
  for (const Case& c : cases) {
    const std::string bin = test::tempDir(std::string("routes-pick-") + c.name);
    if (c.zenity) fs::create_symlink(fake, bin + "/zenity");
    test::ScopedEnv env({{"PATH", bin}, {"FAKE_ZENITY_STATUS", c.status}, {"FAKE_ZENITY_ERR", c.err}});
    auto [st, r] = post("/api/pick", "");
    EXPECT_EQ(st, 400) << c.name;
    EXPECT_EQ(r, Json({{"error", "The file dialog can't open here: " + c.why + tail}})) << c.name;
  }
}
#endif

}  // namespace
}  // namespace gb
