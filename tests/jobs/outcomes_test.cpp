// /api/outcomes against the job itself: what the call says each output
// will be (files, mode, note, error) is what a real job then does, for
// every screen of the built-in catalogue.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "catalogue/builtin.h"
#include "catalogue/screen.h"
#include "common/clips.h"
#include "common/env.h"
#include "jobs/api_fixture.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

// A ribbon of identical logos every 400 columns: smart extend can rebuild
// it to most widths, and fails on some.
std::string logoRibbon(const std::string& dir) {
  std::string vf = "format=gbrp";
  for (int x = 100; x < 1600; x += 400) {
    vf += fmt::format(",drawbox=x={}:y=24:w=80:h=32:color=0xF0C020:t=fill", x);
    vf += fmt::format(",drawbox=x={}:y=32:w=30:h=16:color=0x202080:t=fill", x + 10);
  }
  std::string src =
      test::clip("outcomes-logos-r5.mkv", {"-f", "lavfi", "-i", "color=c=0x204060:s=1600x80:r=5:d=1", "-vf",
                                           vf, "-c:v", "ffv1", "-pix_fmt", "gbrp"});
  std::string to = dir + "/logos.mkv";
  fs::copy_file(src, to);
  return to;
}

// A 16:9 camera-like clip: far too narrow to extend smartly on any ribbon.
// The catalogue run takes a smaller, slower one: every size is planned.
std::string cameraClip(const std::string& dir, bool small = false) {
  std::string src =
      test::clip(small ? "outcomes-camera-small.mp4" : "outcomes-camera.mp4",
                 {"-f", "lavfi", "-i", small ? "testsrc2=s=320x180:r=5:d=1" : "testsrc2=s=640x360:r=25:d=1",
                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  std::string to = dir + "/camera.mp4";
  fs::copy_file(src, to);
  return to;
}

Json catalogue() {
  Json list = Json::array();
  for (Screen s : builtinScreens()) {
    s.On = true;
    list.push_back(toJson(s));
  }
  return list;
}

class OutcomesTest : public test::ApiJobTest {
 protected:
  // Asks for the outcomes, runs the job and compares output by output, a
  // few catalogue screens at a time so that no one call waits on more plans
  // than a busy machine makes in the client's time limit.
  void agree(const std::string& src, const Json& options, bool stripped, const Json& sizes = Json::array()) {
    Json all = catalogue();
    for (size_t at = 0; at < all.size(); at += 8) {
      Json part(all.begin() + static_cast<std::ptrdiff_t>(at),
                all.begin() + static_cast<std::ptrdiff_t>(std::min(at + 8, all.size())));
      agreePart(Json{{"path", src},
                     {"screens", part},
                     {"sizes", at == 0 ? sizes : Json::array()},
                     {"options", options},
                     {"stripped", stripped}});
    }
  }

  void agreePart(const Json& body) {
    Json said = post("/api/outcomes", body);
    ASSERT_TRUE(said.contains("outputs")) << said.dump();

    ASSERT_EQ(post("/api/start", body), (Json{{"ok", true}}));
    Json done = waitFinished(1200);
    ASSERT_FALSE(done["running"].get<bool>());
    const Json& outs = done["outputs"];
    ASSERT_EQ(outs.size(), said["outputs"].size());
    for (size_t i = 0; i < outs.size(); ++i) {
      const Json& o = said["outputs"][i];
      const Json& made = outs[i];
      SCOPED_TRACE(made["size"].dump() + " " + made["screens"].dump());
      EXPECT_EQ(o["files"], made["files"]);
      EXPECT_EQ(o["spec"], made["spec"]);
      EXPECT_EQ(o["mode"], made["mode"]);
      EXPECT_EQ(o.value("note", ""), made.value("note", ""));
      EXPECT_EQ(o.value("error", ""), made.value("error", ""));
      if (!o.contains("error")) {
        EXPECT_EQ(made["status"], "done") << made.value("error", "");
      }
      // A plan that failed either falls back (automatic) or is the error.
      const bool failed = o.contains("error");
      seen.insert(o["mode"].get<std::string>() + (o.contains("planError") && !failed ? " fallback" : "") +
                  (failed ? " error" : ""));
    }

    // Asked again, every made file is named as existing.
    Json again = post("/api/outcomes", body);
    ASSERT_TRUE(again.contains("outputs")) << again.dump();
    for (size_t i = 0; i < outs.size(); ++i) {
      if (outs[i]["status"] != "done") continue;
      EXPECT_EQ(again["outputs"][i]["existing"].size(), outs[i]["files"].size());
    }
  }

  std::set<std::string> seen;  // kinds of outcome met, so the sources keep covering them
};

// Planning and encoding every catalogue size takes many minutes in a
// sanitizer build and under wine (over twenty, against two natively); the
// planner's memory safety is covered there by the smart tests, and these
// comparisons, which do not depend on the platform, by the normal build.
#if defined(GB_TEST_ASAN) || defined(GB_TEST_TSAN) || defined(_WIN32)
#define SKIP_WHOLE_CATALOGUE_WHERE_SLOW() \
  GTEST_SKIP() << "the whole catalogue is compared in the normal Linux build"
#else
#define SKIP_WHOLE_CATALOGUE_WHERE_SLOW() (void)0
#endif

TEST_F(OutcomesTest, LogoRibbonChosenAutomaticallyMatchesTheJob) {
  SKIP_WHOLE_CATALOGUE_WHERE_SLOW();
  std::string dir = test::tempDir("outcomes-logos");
  // Plus a size too small to rearrange, where automatic falls back.
  agree(logoRibbon(dir), {{"fps", 5}, {"duration", 0.4}, {"fit", "auto"}}, false, {{{"w", 200}, {"h", 80}}});
  EXPECT_TRUE(seen.count("smart")) << "no smart plan succeeded";
  EXPECT_TRUE(seen.count("center fallback")) << "no smart plan fell back";
  EXPECT_TRUE(seen.count("center")) << "no whole tiles";
}

TEST_F(OutcomesTest, CameraClipWithSmartExtendChosenFailsAsSaid) {
  SKIP_WHOLE_CATALOGUE_WHERE_SLOW();
  std::string dir = test::tempDir("outcomes-camera");
  agree(cameraClip(dir, true), {{"fps", 5}, {"duration", 0.4}, {"fit", "smart"}}, true);
  EXPECT_TRUE(seen.count("smart error")) << "no chosen smart extend failed";
}

TEST_F(OutcomesTest, LayoutWordsAndChecksPerScreen) {
  std::string dir = test::tempDir("outcomes-words");
  std::string src = cameraClip(dir);
  struct Case {
    Json screen;
    Json options;
    std::string words;
  } cases[] = {
      {{{"w", 13408}, {"h", 80}},
       {{"fit", "auto"}},
       "94 whole tiles of 142px, with 30px of background at the start and 30px at the end."},
      {{{"w", 1920}, {"h", 90}}, {{"fit", "auto"}}, "12 whole tiles of 160px, an exact fit."},
      {{{"w", 100}, {"h", 80}},
       {{"fit", "center"}},
       "The 142px tile is wider than the screen, so it’s cropped to the middle."},
      {{{"w", 13408}, {"h", 80}}, {{"fit", "cut"}}, "95 tiles of 142px, the last one cut to 60px."},
      {{{"w", 3000}, {"h", 96}, {"content", "scrolling"}},
       {{"fit", "auto"}, {"content", "scrolling"}},
       "Seamless for scrolling: 18 copies edge to edge, squeezed 2.5% to fit, so the right edge flows into "
       "the "
       "left."},
      {{{"w", 200}, {"h", 80}},
       {{"fit", "auto"}},
       "Smart extend isn’t possible here (this video is too narrow to extend smartly: scaled to the screen's "
       "height it is 1.7 times as wide as it is high, and a repeating pattern needs more than 4.5 times; "
       "choose "
       "Whole tiles or Edge to edge instead, or use a wider version of the artwork), so whole tiles are used "
       "instead: 1 whole tile of 142px, with 29px of background at the start and 29px at the end."},
  };
  for (const Case& c : cases) {
    Json r = post("/api/outcomes", {{"path", src}, {"screens", {c.screen}}, {"options", c.options}});
    ASSERT_TRUE(r.contains("outputs")) << r.dump();
    EXPECT_EQ(r["outputs"][0]["words"], c.words) << c.screen.dump();
  }

  // A 50 fps screen of 15 s for a 25 fps, 1 s clip at 30 s: each frame shows
  // twice, the setting differs from the screen's rate and length, and the
  // two screens' equal lines are merged.
  Json screen{{"venue", "SCG"}, {"screen", "Field"}, {"w", 2048}, {"h", 90}, {"fps", 50}, {"len", 15}};
  Json other = screen;
  other["screen"] = "Parapet";
  Json r =
      post("/api/outcomes", {{"path", src}, {"screens", {screen, other}}, {"options", {{"duration", 30}}}});
  ASSERT_TRUE(r.contains("checks")) << r.dump();
  std::vector<std::string> texts;
  for (const Json& c : r["checks"]) {
    texts.push_back(c["level"].get<std::string>() + " " + c["text"].get<std::string>());
    EXPECT_EQ(c["screens"], (Json{0, 1}));
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "warn Frame rate setting: files will be 25 fps, but the screen runs at 50 fps. Choose “Venue "
                "spec” under Frame rate to match.",
                "warn Length setting: files will be 30 s, but the screen’s length is 15 s. Choose “Venue "
                "spec” under Length to match.",
                "info Frame rate: the video is 25 fps and the screen runs at 50 fps, so each frame shows 2 "
                "times. That’s fine, but a 50 fps version would move more smoothly.",
            }));
}

// The page asks for outcomes and previews on every change: an unchanged
// source is described by ffmpeg once, then from the kept probe.
TEST_F(OutcomesTest, UnchangedSourceIsProbedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "counts runs through a shell script";
#else
  const std::string dir = test::tempDir("outcomes-probed-once");
  const std::string src = cameraClip(dir);
  // ffmpeg behind a script that writes down the arguments of every run.
  const std::string runs = dir + "/runs", counting = dir + "/ffmpeg";
  {
    std::ofstream f(counting);
    f << "#!/bin/sh\necho \"$*\" >> '" << runs << "'\nexec '" << test::ffmpegPath() << "' \"$@\"\n";
  }
  fs::permissions(counting, fs::perms::owner_all);
  app.ffmpeg = counting;
  auto probes = [&] {
    std::ifstream f(runs);
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line == "-hide_banner -i " + src;
    return n;
  };
  const Json body{{"path", src}, {"sizes", {{{"w", 1920}, {"h", 90}}}}, {"options", {{"fit", "center"}}}};
  Json first = post("/api/outcomes", body);
  ASSERT_TRUE(first.contains("outputs")) << first.dump();
  EXPECT_EQ(probes(), 1);
  for (const char* route : {"/api/outcomes", "/api/preview"}) {
    Json again = post(route, body);
    EXPECT_FALSE(again.contains("error")) << route << ": " << again.dump();
    EXPECT_EQ(probes(), 1) << route;
  }
  EXPECT_EQ(post("/api/outcomes", body), first);
#endif
}

}  // namespace
}  // namespace gb
