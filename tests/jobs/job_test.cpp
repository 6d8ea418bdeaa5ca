// The conversion job end to end: requests through the real API frame on a
// loopback listener, real ffmpeg encodes of small generated clips.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/routes.h"
#include "app/server.h"
#include "common/clips.h"
#include "common/env.h"
#include "common/local_api.h"
#include "common/procs.h"
#include "jobs/api_fixture.h"
#include "jobs/request.h"
#include "jobs/runner.h"
#include "log/log.h"
#include "platform/system.h"
#include "process/child.h"
#include "util/files.h"
#include "util/text.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

class JobTest : public test::ApiJobTest {
 protected:
  // A fresh folder holding a copy of a small clip, so each test's outputs
  // land in a folder of their own.
  std::string source(const std::string& name, const std::string& clipName,
                     const std::vector<std::string>& args) {
    std::string dir = test::tempDir(name);
    std::string dst = dir + "/promo.mp4";
    fs::copy_file(test::clip(clipName, args), dst);
    return dst;
  }

  std::string smallClip(const std::string& name) {
    return source(name, "job-src-320x80.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
                   "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  }
};

TEST_F(JobTest, StatusAndCancelWithoutAJob) {
  Json s = post("/api/status");
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["outputs"].is_null());
  EXPECT_GT(s["now"].get<int64_t>(), 0);
  EXPECT_FALSE(s.contains("error"));
  EXPECT_FALSE(s.contains("started"));
  EXPECT_EQ(post("/api/cancel"), Json({{"ok", true}}));
  EXPECT_EQ(post("/api/status")["running"], false);
}

// One output failing must not stop the job, must lose its own files only,
// and must leave a good file of an earlier run where it was.
TEST_F(JobTest, OneTargetFailsTheOtherIsMade) {
  std::string src = smallClip("job-onefails");
  std::string dir = fs::path(src).parent_path().string();
  // An earlier good file of the first output, and a folder where its new
  // file would be written, which is not ours to replace: that output fails.
  std::ofstream(dir + "/promo_640x40.mp4") << "earlier render";
  fs::create_directory(dir + "/promo_640x40.partial.mp4");

  int64_t before = activityLog().since(0).last;
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 640}, {"h", 40}}, {{"w", 160}, {"h", 40}}}},
                               {"options", {{"fit", "center"}}}});
  ASSERT_EQ(r, Json({{"ok", true}}));
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"].size(), 2u);
  EXPECT_EQ(s["outputs"][0]["status"], "error");
  const std::string why = "open " + dir + "/promo_640x40.partial.mp4: is a directory";
  EXPECT_EQ(s["outputs"][0]["error"], why) << s.dump();
  EXPECT_EQ(s["outputs"][1]["status"], "done") << s.dump();
  EXPECT_EQ(s["outputs"][1]["mode"], "center");
  EXPECT_TRUE(fs::exists(dir + "/promo_160x40.mp4"));
  EXPECT_FALSE(fs::exists(dir + "/promo_160x40.partial.mp4"));
  EXPECT_EQ(*readFile(dir + "/promo_640x40.mp4"), "earlier render");
  EXPECT_GT(s["finished"].get<int64_t>(), 0);

  auto lines = activityLog().since(before).lines;
  std::vector<std::string> steps;
  for (const auto& l : lines) {
    // The error's further lines (ffmpeg's tail) are lines of their own.
    bool outcome = l.text.starts_with("✗") || l.text.starts_with("✓");
    if (l.kind == "step" || outcome) steps.push_back(l.kind + " " + l.text);
  }
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(steps[0], "step Making 2 file sets from promo.mp4");
  EXPECT_EQ(steps[1], "step File 1 of 2: 640 × 40");
  EXPECT_EQ(steps[2], "err ✗ 640 × 40 failed: " + why);
  EXPECT_EQ(steps[3], "step File 2 of 2: 160 × 40");
  EXPECT_TRUE(steps[4].starts_with("ok ✓ promo_160x40.mp4 (")) << steps[4];
  EXPECT_TRUE(steps.back().starts_with("step Finished: 1 of 2 made in ")) << steps.back();
}

// A looped source once kept ffmpeg running with no progress, and the job
// "running" for ever. The stand-in stalls on the first output only.
TEST_F(JobTest, StalledRunIsEndedReportedAndTheJobGoesOn) {
  std::string src = smallClip("job-stalled");
  std::string standIn = (fs::path(GB_BINARY).parent_path() / "tests" / "scripted_ffmpeg").string();
  test::ScopedEnv env({{"SCRIPTED_FFMPEG_REAL", findOnPath(test::ffmpegPath())},
                       {"SCRIPTED_FFMPEG_STALL_ON", "_640x40"},
                       {"VISTROPE_STALL_SECONDS", "5"}});
  app.ffmpeg = app.ffmpegHap = standIn;
  int64_t before = activityLog().since(0).last;
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 640}, {"h", 40}}, {{"w", 160}, {"h", 40}}}},
                               {"options", {{"fit", "center"}}}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished(120);
  ASSERT_FALSE(s["running"].get<bool>());
  ASSERT_EQ(s["outputs"].size(), 2u);
  const std::string error = s["outputs"][0].value("error", "");
  EXPECT_EQ(s["outputs"][0]["status"], "error");
  EXPECT_TRUE(error.starts_with("ffmpeg stopped making progress")) << error;
  EXPECT_EQ(s["outputs"][1]["status"], "done") << s.dump();
  for (const auto& f : s["outputs"][0]["files"]) EXPECT_FALSE(fs::exists(f.get<std::string>()));
  bool logged = false;
  for (const auto& l : activityLog().since(before).lines) {
    logged = logged || (l.kind == "err" && l.text == "✗ 640 × 40 failed: " + error);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(test::childPids().empty());
}

TEST_F(JobTest, FurtherVenuesGetByteCopiesOfBothFiles) {
  std::string src = smallClip("job-copies");
  std::string dir = fs::path(src).parent_path().string();
  Json screens = Json::array();
  for (const char* venue : {"North Arena", "South Arena"}) {
    screens.push_back({{"venue", venue}, {"screen", "Ribbon"}, {"w", 640}, {"h", 40}, {"on", true}});
  }
  Json r = post("/api/start", {{"path", src},
                               {"screens", screens},
                               {"options", {{"format", "both"}, {"fileNames", "venue"}, {"fit", "cut"}}}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"].size(), 1u);
  const Json& o = s["outputs"][0];
  EXPECT_EQ(o["status"], "done") << s.dump();
  EXPECT_EQ(o["screens"], Json({"North Arena Ribbon", "South Arena Ribbon"}));
  ASSERT_EQ(o["files"].size(), 4u);
  std::vector<std::string> files = o["files"];
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(files[0].ends_with(".mp4"));
  EXPECT_TRUE(files[1].ends_with("_HAP.mov"));
  EXPECT_EQ(*readFile(files[0]), *readFile(files[2]));
  EXPECT_EQ(*readFile(files[1]), *readFile(files[3]));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
}

TEST_F(JobTest, CancelStopsTheEncodeAndLeavesNothing) {
  std::string src = source("job-cancel", "job-src-long.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=s=640x160:r=25:d=60", "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p"});
  std::string dir = fs::path(src).parent_path().string();
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 3840}, {"h", 160}}, {{"w", 1920}, {"h", 80}}}},
                               {"options", {{"fit", "wrap"}}},
                               {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  EXPECT_EQ(post("/api/start", {{"path", src}, {"sizes", {{{"w", 640}, {"h", 40}}}}}),
            Json({{"error", "a conversion is already running"}}));
  // Cancel once the first encode is under way.
  for (int i = 0; i < 300; ++i) {
    Json s = post("/api/status");
    if (s["outputs"][0]["status"] == "running" && s["outputs"][0]["progress"].get<double>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int64_t before = activityLog().since(0).last;
  EXPECT_EQ(post("/api/cancel"), Json({{"ok", true}}));
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"].size(), 3u);
  for (const auto& o : s["outputs"]) {
    EXPECT_EQ(o["status"], "error");
    EXPECT_EQ(o["error"], "cancelled");
  }
  bool finishedLine = false;
  for (const auto& l : activityLog().since(before).lines)
    finishedLine |= l.text.starts_with("Finished: 0 of 3 made");
  EXPECT_TRUE(finishedLine);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"promo.mp4"});
  EXPECT_TRUE(test::childPids().empty());
}

// A small file system of its own, mounted for one test; needs the right to
// mount (root, as in CI). Unmounted on destruction.
struct SmallDisk {
  explicit SmallDisk(const std::string& name, const std::string& size) : dir(test::tempDir(name)) {
    auto r = runCapture("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
    if (r && r->status == 0) {
      mounted = true;
    } else {
      why = r ? trimSpace(r->err) : r.error().message;
    }
  }
  ~SmallDisk() {
    if (mounted) (void)runCapture("umount", {dir});
  }
  std::string dir;
  bool mounted = false;
  std::string why;
};

// A full disk fails the output it hits with ffmpeg's reason, removes its
// partial file (freeing the space) and lets the job go on with the next.
TEST_F(JobTest, FullDiskFailsThatOutputOnly) {
  SmallDisk disk("job-full-disk", "1m");
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here, so no full disk: " << disk.why;
  const std::string& dir = disk.dir;
  std::string src = dir + "/promo.mp4";
  fs::copy_file(test::clip("job-src-320x80.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=10:d=1", "-f",
                                                  "lavfi", "-i", "sine=d=1", "-c:v", "libx264", "-pix_fmt",
                                                  "yuv420p", "-c:a", "aac", "-shortest"}),
                src);
  std::ofstream(dir + "/promo_Oval Ribbon_3840x160_HAP.mov") << "earlier render";
  // Leaves 80 KB: enough for the small MP4 (under 20 KB), far too little for
  // ten HAP frames of 3840 x 160.
  {
    std::ofstream(dir + "/filler", std::ios::binary)
        << std::string(fs::space(dir).available - 80 * 1024, 'x');
  }

  int64_t before = activityLog().since(0).last;
  Json screens = {
      {{"venue", "Oval"}, {"screen", "Ribbon"}, {"w", 3840}, {"h", 160}, {"file", "hap"}, {"on", true}},
      {{"venue", "Oval"}, {"screen", "Fascia"}, {"w", 160}, {"h", 40}, {"on", true}}};
  Json r = post("/api/start",
                {{"path", src}, {"screens", screens}, {"options", {{"fit", "cut"}, {"fileNames", "venue"}}}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"].size(), 2u) << s.dump();
  EXPECT_EQ(s["outputs"][0]["status"], "error");
  std::string error = s["outputs"][0]["error"];
  // The reason comes first, however much ffmpeg printed after it.
  EXPECT_TRUE(error.starts_with("ffmpeg failed: ")) << error;
  std::string firstLine = error.substr(0, error.find('\n'));
  EXPECT_NE(firstLine.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(s["outputs"][1]["status"], "done") << s.dump();
  EXPECT_TRUE(fs::exists(dir + "/promo_Oval Fascia_160x40.mp4"));
  EXPECT_EQ(*readFile(dir + "/promo_Oval Ribbon_3840x160_HAP.mov"), "earlier render");
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
  bool finished = false;
  for (const auto& l : activityLog().since(before).lines)
    finished |= l.text.starts_with("Finished: 1 of 2 made");
  EXPECT_TRUE(finished);
}

TEST_F(JobTest, RequestRefusals) {
  std::string src = smallClip("job-refusals");
  struct Case {
    Json body;
    std::string error;
  };
  Json ribbon = {{"venue", "Oval"}, {"screen", "Fascia"}, {"w", 641}, {"h", 40}, {"on", true}};
  Json named = {{"screen", "Fascia"}, {"w", 642}, {"h", 42}, {"on", true}};
  const Case cases[] = {
      {{{"path", src}}, "tick at least one screen to make"},
      {{{"path", src}, {"sizes", {{{"w", 640}, {"h", 40}}}}, {"options", {{"tcStart", "25:00:00:00"}}}},
       "timecode \"25:00:00:00\" is out of range"},
      {{{"path", src},
        {"screens", {{{"w", 640}, {"h", 40}, {"content", "scrolling"}}}},
        {"options", {{"content", "Scrolling"}}}},
       "none of the ticked screens are used for this kind of content (scrolling or not)"},
      {{{"path", src}, {"screens", {ribbon}}},
       "Oval Fascia: 641x40 isn't a usable size (use even numbers, at least 16)"},
      {{{"path", src}, {"screens", {named}}, {"options", {{"format", "hap"}}}},
       "Fascia: HAP needs sizes divisible by 4; 642x42 isn't"},
      {{{"path", src}, {"sizes", {{{"w", 1408}, {"h", 138}}}}, {"options", {{"format", "both"}}}},
       "HAP needs sizes divisible by 4; 1408x138 isn't"},
      {{{"path", src + ".missing"}, {"sizes", {{{"w", 640}, {"h", 40}}}}}, "file not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post("/api/start", c.body), Json({{"error", c.error}})) << c.body.dump();
  EXPECT_TRUE(post("/api/start", Json("not an object")).contains("error"));
  EXPECT_EQ(post("/api/status")["outputs"], nullptr);  // nothing started
}

TEST(ReadJob, NormalisesOptionsAndGroupsScreens) {
  std::string src = test::clip("job-src-320x80.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=10:d=1", "-f",
                                                      "lavfi", "-i", "sine=d=1", "-c:v", "libx264",
                                                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  Json body = {{"path", src},
               {"screens",
                {{{"venue", "A"}, {"w", 640}, {"h", 40}, {"on", true}},
                 {{"venue", "B"}, {"w", 640}, {"h", 40}, {"on", true}},
                 {{"venue", "C"}, {"w", 640}, {"h", 40}, {"fps", 50}, {"on", true}}}},
               {"sizes", {{{"w", 1408}, {"h", 136}}}},
               {"options",
                {{"format", "webm"}, {"fileNames", "Venue"}, {"content", "SCROLLING"}, {"screenFps", true}}}};
  auto job = readJob(test::ffmpegPath(), body.dump());
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(name(job->req.Options.Format), "mp4");
  EXPECT_EQ(name(job->req.Options.FileNames), "size");
  EXPECT_EQ(name(job->req.Options.Content), "static");
  ASSERT_EQ(job->req.Screens.size(), 4u);
  EXPECT_TRUE(job->req.Screens.back().On);
  EXPECT_EQ(job->req.Screens.back().Label(), "");
  // A and B share one target; C's own rate makes another; the plain size a third.
  ASSERT_EQ(job->targets.size(), 3u);
  EXPECT_EQ(job->targets[0].Screens.size(), 2u);
  EXPECT_EQ(job->targets[1].Screens.front().Venue, "C");
  EXPECT_EQ((job->targets[2].Size), (Size{1408, 136}));

  auto both = readJob(
      test::ffmpegPath(),
      Json({{"path", src}, {"sizes", {{{"w", 640}, {"h", 40}}}}, {"options", {{"format", "both"}}}}).dump());
  ASSERT_TRUE(both);
  EXPECT_EQ(name(both->req.Options.Format), "both");
}

TEST(Runner, DurationsAndPartialNames) {
  struct D {
    double secs;
    std::string want;
  };
  const D ds[] = {{0, "0s"},   {0.04, "0s"},     {0.4, "400ms"}, {12.34, "12.3s"},
                  {12, "12s"}, {64.5, "1m4.5s"}, {120, "2m0s"},  {3602, "1h0m2s"}};
  for (const auto& d : ds) EXPECT_EQ(fmtDuration(d.secs), d.want) << d.secs;
  EXPECT_EQ(partialPath("/a/b/promo_1920x90_HAP.mov"), "/a/b/promo_1920x90_HAP.partial.mov");
  EXPECT_EQ(partialPath("/a.dir/promo"), "/a.dir/promo.partial");
  // At least a frame and half a second; blocks of 16 rows, each dearer
  // where there are few of them.
  EXPECT_EQ(workOf(1920, 90, 0.5, 0.1), frameWork(1920, 96) * 1 * 0.5);
  EXPECT_GT(frameWork(7168, 80), 1.4 * frameWork(3584, 160));
}

// Time left comes from what this job measured: the made outputs' time, start
// to end, as a fixed part and a part per work (weight), or the running
// output's own pace.
TEST(Runner, TimeLeftFromTheMeasuredSpeed) {
  auto out = [](OutputStatus status, double weight, double progress, int64_t began, int64_t ended = 0,
                int64_t encoded = 0) {
    OutputState o;
    o.Status = status;
    o.Weight = weight;
    o.Progress = progress;
    o.Began = began;
    o.Ended = ended;
    o.Encoded = encoded;
    return o;
  };
  auto sized = [](OutputState o, int w, int h) {
    o.Size = {w, h};
    return o;
  };
  struct C {
    std::string name;
    std::vector<OutputState> outs;
    std::optional<double> want;
  };
  const C cs[] = {
      {"nothing started", {out(OutputStatus::Waiting, 100, 0, 0)}, std::nullopt},
      {"under a second measured", {out(OutputStatus::Running, 100, 0.5, 109500)}, std::nullopt},
      {"nothing done yet", {out(OutputStatus::Analysing, 100, 0, 101000)}, std::nullopt},
      // 50 units in 10 s: 5 a second, so the other 50 and 200 take 50 s.
      {"half of the first",
       {out(OutputStatus::Running, 100, 0.5, 100000), out(OutputStatus::Waiting, 200, 0, 0)},
       50},
      // The done output's own 4 s count, not the 6 s before it started.
      {"one made, one waiting",
       {out(OutputStatus::Waiting, 0, 0, 0), out(OutputStatus::Done, 100, 0.3, 106000, 110000),
        out(OutputStatus::Waiting, 100, 0, 0)},
       4},
      // A failed output neither needs more work nor says anything about speed.
      {"a failed output",
       {out(OutputStatus::Error, 500, 0.1, 100000, 109000), out(OutputStatus::Running, 100, 0.5, 109000),
        out(OutputStatus::Waiting, 100, 0, 0)},
       3},
      {"slower than the made ones: its own pace",
       {out(OutputStatus::Done, 100, 1, 90000, 100000), out(OutputStatus::Running, 100, 0.5, 100000)},
       10},
      // 12 s for 100 and 28 s for 300: 4 s whatever the size, 0.08 s per unit.
      {"two sizes made: a fixed part and a part per work",
       {out(OutputStatus::Done, 100, 1, 60000, 72000), out(OutputStatus::Done, 300, 1, 72000, 100000),
        out(OutputStatus::Waiting, 50, 0, 0)},
       8},
      // 310 frames, 31 of them held back by the encoder: at 60 % read, half
      // is made in 10 s (read alone, the pace would say 6.7 s).
      {"the encoder's lead",
       {sized(out(OutputStatus::Running, frameWork(100, 10) * 310, 0.6, 100000), 100, 10)},
       10},
      // Encoded 2 s ago; the made one took 4 s from encoded to its end.
      {"an output checking its files",
       {out(OutputStatus::Done, 100, 1, 80000, 100000, 96000),
        out(OutputStatus::Running, 50, 1, 100000, 0, 108000)},
       2},
  };
  for (const C& c : cs) {
    JobState s;
    s.outputs = c.outs;
    std::optional<double> got = timeLeft(s, 110000);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.name;
    }
  }
}

}  // namespace
}  // namespace gb
