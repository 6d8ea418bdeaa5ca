// The job's preview video step end to end: real encodes of small generated
// clips through the API, the files checked with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "app/app.h"
#include "common/clips.h"
#include "common/env.h"
#include "common/local_api.h"
#include "common/procs.h"
#include "jobs/api_fixture.h"
#include "log/log.h"
#include "platform/system.h"
#include "process/child.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

class PreviewVideoJob : public test::ApiJobTest {
 protected:
  // The page images go to a temporary folder of the test's own, so other
  // programs' files in the shared one can't make the count differ.
  std::string tmp_ = test::tempDir("pvjob-tmp");
  // Declared after tmp_, and members are initialised in declaration order, so tmp_ already holds
  // the folder's path when temp_ is built from it.
  test::ScopedTempFolder temp_{tmp_};

  // A copy of a clip in a folder of the test's own, named promo.mp4.
  std::string source(const std::string& name, bool sound) {
    std::string dir = test::tempDir(name);
    std::string dst = dir + "/promo.mp4";
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=10:d=1"};
    // The sine input is also 1 s; -shortest ends the clip at the shorter of the two streams, so
    // both variants last 1 s.
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-shortest"});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    // The cached clip's name differs with sound, so the silent and sounding variants never share a
    // file. The copy goes into the test's own folder because the job writes its outputs, such as
    // promo_PREVIEW_1920x1080.mp4, beside the source.
    fs::copy_file(test::clip(sound ? "pvjob-320x80-sound.mp4" : "pvjob-320x80-silent.mp4", args), dst);
    return dst;
  }

 private:
};

// What ffprobe says about a file's streams and length.
Json probe(const std::string& path) {
  auto r = runCapture(
      test::ffprobePath(),
      {"-v", "error", "-show_entries",
       "stream=codec_type,codec_name,profile,width,height,pix_fmt:format=duration", "-of", "json", path});
  // A missing or failed run gives null, which fails the caller's is_object assertion instead of
  // throwing.
  if (!r || r->status != 0) return nullptr;
  // Parsed with exceptions off, so unreadable output also yields a non-object that the caller's
  // check catches.
  return Json::parse(r->out, nullptr, false);
}

std::set<std::string> tempPreviewImages() {
  std::set<std::string> names;
  // Read before and after a job: equal sets show that the job left no page images of its own
  // behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("vistrope-preview-") && n.ends_with(".png")) names.insert(n);
  }
  return names;
}

void expectPreviewVideo(const std::string& path, double length, bool sound) {
  Json p = probe(path);
  ASSERT_TRUE(p.is_object()) << path;
  // One video stream for a silent source, plus one audio stream when it has sound.
  ASSERT_EQ(p["streams"].size(), sound ? 2u : 1u) << p.dump();
  for (const Json& s : p["streams"]) {
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["profile"], "High");
      EXPECT_EQ(s["pix_fmt"], "yuv420p");
      EXPECT_EQ(s["width"], 1920);
      EXPECT_EQ(s["height"], 1080);
    } else {
      EXPECT_EQ(s["codec_type"], "audio");
      EXPECT_EQ(s["codec_name"], "aac");
    }
  }
  // ffprobe gives the duration as a string; the 0.11 s tolerance accepts 1.39 to 1.61 s for a 1.5
  // s target.
  EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), length, 0.11) << path;
}

TEST_F(PreviewVideoJob, ThreePagesWithSoundAtTheLongestLength) {
  std::string src = source("pvjob-pages", true);
  std::string dir = fs::path(src).parent_path().string();
  std::set<std::string> imagesBefore = tempPreviewImages();
  // Remembers the last log entry, so only this job's lines are read afterwards.
  int64_t before = activityLog().since(0).last;
  // Three outputs each as tall as a page; one screen asks for 1.5 s.
  Json screens = {{{"screen", "A"}, {"w", 16}, {"h", 1000}, {"on", true}},
                  {{"screen", "B"}, {"w", 20}, {"h", 1000}, {"on", true}, {"len", 1.5}},
                  {{"screen", "C"}, {"w", 24}, {"h", 1000}, {"on", true}}};
  Json r = post("/api/start", {{"path", src},
                               {"screens", screens},
                               {"options", {{"fit", "cut"}, {"screenLen", true}}},
                               {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  // Three screens make three outputs, and the preview video is appended as the fourth.
  ASSERT_EQ(s["outputs"].size(), 4u) << s.dump();
  const Json& pv = s["outputs"][3];
  ASSERT_EQ(pv["status"], "done") << s.dump();
  // Each screen is 1000 px high, so no two fit on a 1080-high frame: one page per screen, and
  // pages 2 and 3 get a suffix.
  std::vector<std::string> want = {dir + "/promo_PREVIEW_1920x1080.mp4",
                                   dir + "/promo_PREVIEW_1920x1080_page2.mp4",
                                   dir + "/promo_PREVIEW_1920x1080_page3.mp4"};
  EXPECT_EQ(pv["files"], Json(want));
  EXPECT_EQ(pv["path"], want[0]);
  EXPECT_EQ(pv["note"], "3 pages, one video each, as the ribbons don't all fit on one 1920 × 1080 frame");
  EXPECT_EQ(pv["stage"], "Making the preview video");
  EXPECT_EQ(pv["progress"], 1);
  // Every page takes the longest length asked for, screen B's 1.5 s, although the source lasts
  // only 1 s.
  for (const auto& f : want) expectPreviewVideo(f, 1.5, true);

  std::vector<std::string> logged;
  // Keeps step, ok and err lines about the preview, cut at " (" so that trailing detail does not
  // make the comparison brittle.
  for (const auto& l : activityLog().since(before).lines)
    if ((l.kind == "step" || l.kind == "ok" || l.kind == "err") &&
        (l.text.find("PREVIEW") != std::string::npos || l.text.find("preview video") != std::string::npos))
      logged.push_back(l.kind + " " + l.text.substr(0, l.text.find(" (")));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "step Making the 1920 × 1080 preview video", "ok ✓ promo_PREVIEW_1920x1080.mp4",
                        "ok ✓ promo_PREVIEW_1920x1080_page2.mp4", "ok ✓ promo_PREVIEW_1920x1080_page3.mp4"}));
  EXPECT_EQ(tempPreviewImages(), imagesBefore);
  // Outputs are written under .partial names first, as the failing tests below rely on; none may
  // be left after a successful run.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

// Both sizes fit on one 1920 × 1080 frame, so a single unsuffixed file is made; the preview is the
// third output.
TEST_F(PreviewVideoJob, SilentSourceOnePage) {
  std::string src = source("pvjob-silent", false);
  std::string dir = fs::path(src).parent_path().string();
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 1920}, {"h", 90}}, {{"w", 640}, {"h", 40}}}},
                               {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  const Json& pv = s["outputs"][2];
  ASSERT_EQ(pv["status"], "done") << s.dump();
  EXPECT_EQ(pv["files"], Json({dir + "/promo_PREVIEW_1920x1080.mp4"}));
  // Passes whether the note is absent or empty.
  EXPECT_FALSE(pv.contains("note") && !pv["note"].get<std::string>().empty()) << pv.dump();
  // Lasts as long as the 1 s source, with only a video stream.
  expectPreviewVideo(dir + "/promo_PREVIEW_1920x1080.mp4", 1, false);
}

// The second output's .partial path is a directory, so that output fails while the third is still
// made. The preview is then skipped without any preview log line, and the file of an earlier run
// keeps its content.
TEST_F(PreviewVideoJob, NotMadeWhenAnOutputAboveFailed) {
  std::string src = source("pvjob-notmade", true);
  std::string dir = fs::path(src).parent_path().string();
  // A folder where the second output's file would be written makes its
  // ffmpeg fail for real; an earlier preview video stays as it was.
  fs::create_directory(dir + "/promo_640x40.partial.mp4");
  std::ofstream(dir + "/promo_PREVIEW_1920x1080.mp4") << "earlier preview";
  int64_t before = activityLog().since(0).last;
  Json r = post("/api/start",
                {{"path", src},
                 {"sizes", {{{"w", 160}, {"h", 40}}, {{"w", 640}, {"h", 40}}, {{"w", 320}, {"h", 40}}}},
                 {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  ASSERT_EQ(s["outputs"].size(), 4u);
  EXPECT_EQ(s["outputs"][0]["status"], "done");
  EXPECT_EQ(s["outputs"][1]["status"], "error");
  EXPECT_EQ(s["outputs"][2]["status"], "done");
  // Marked as failed without running any encode.
  EXPECT_EQ(s["outputs"][3]["status"], "error");
  EXPECT_EQ(s["outputs"][3]["error"], "Not made, because a file above wasn't made");
  for (const auto& l : activityLog().since(before).lines) {
    EXPECT_EQ(l.text.find("PREVIEW"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("preview video"), std::string::npos) << l.text;
  }
  EXPECT_EQ(*readFile(dir + "/promo_PREVIEW_1920x1080.mp4"), "earlier preview");
}

// A page that fails takes the whole set with it: the pages already made go,
// and a preview video of an earlier run is left as it was.
TEST_F(PreviewVideoJob, FailedPageRemovesTheWholeSet) {
  // Two 1000-high sizes need two pages; the second page's .partial path is blocked by a directory.
  std::string src = source("pvjob-pagefails", false);
  std::string dir = fs::path(src).parent_path().string();
  std::ofstream(dir + "/promo_PREVIEW_1920x1080.mp4") << "earlier preview";
  // A folder where the second page would be written: it is not ours to
  // replace, so that page fails.
  fs::create_directory(dir + "/promo_PREVIEW_1920x1080_page2.partial.mp4");
  std::set<std::string> imagesBefore = tempPreviewImages();
  int64_t before = activityLog().since(0).last;
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 16}, {"h", 1000}}, {{"w", 20}, {"h", 1000}}}},
                               {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  const Json& pv = s["outputs"][2];
  ASSERT_EQ(pv["status"], "error") << s.dump();
  std::string error = pv["error"];
  // The error names the blocked path, as opening it reports.
  EXPECT_EQ(error, "open " + dir + "/promo_PREVIEW_1920x1080_page2.partial.mp4: is a directory");
  bool failedLine = false, madeLine = false;
  for (const auto& l : activityLog().since(before).lines) {
    // The log line carries only the first line of the error.
    failedLine |= l.kind == "err" && l.text == "✗ Preview video failed: " + error.substr(0, error.find('\n'));
    madeLine |= l.kind == "ok" && l.text.find("PREVIEW") != std::string::npos;
  }
  EXPECT_TRUE(failedLine);
  EXPECT_FALSE(madeLine);
  // Page 1's .partial file is gone and page 2 was never finished; page 1 never replaced the
  // earlier preview, which is checked next.
  EXPECT_FALSE(fs::exists(dir + "/promo_PREVIEW_1920x1080.partial.mp4"));
  EXPECT_FALSE(fs::exists(dir + "/promo_PREVIEW_1920x1080_page2.mp4"));
  EXPECT_EQ(*readFile(dir + "/promo_PREVIEW_1920x1080.mp4"), "earlier preview");
  EXPECT_EQ(tempPreviewImages(), imagesBefore);
}

TEST_F(PreviewVideoJob, CancelDuringThePreviewVideo) {
  std::string src = source("pvjob-cancel", true);
  std::string dir = fs::path(src).parent_path().string();
  // A 30 s length makes the preview encode last long enough to be seen running and then cancelled.
  Json r = post("/api/start", {{"path", src},
                               {"sizes", {{{"w", 160}, {"h", 40}}}},
                               {"options", {{"duration", 30}}},
                               {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  bool underWay = false;
  // Polls up to 3000 times at 50 ms, about 150 s, until the preview output, index 1, reports
  // progress. It stops early if the job ends first, which then fails the assertion below.
  for (int i = 0; i < 3000 && !underWay; ++i) {
    Json s = post("/api/status");
    underWay = s["outputs"][1]["status"] == "running" && s["outputs"][1]["progress"].get<double>() > 0;
    if (!s["running"].get<bool>()) break;
    if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(underWay);
  // Taken just before the cancel, so only the lines it causes are searched.
  int64_t before = activityLog().since(0).last;
  EXPECT_EQ(post("/api/cancel"), Json({{"ok", true}}));
  Json s = waitFinished();
  // Cancelling during the preview leaves the finished output above it as done.
  EXPECT_EQ(s["outputs"][0]["status"], "done");
  EXPECT_EQ(s["outputs"][1]["status"], "error");
  EXPECT_EQ(s["outputs"][1]["error"], "cancelled");
  bool failedLine = false;
  for (const auto& l : activityLog().since(before).lines)
    failedLine |= l.kind == "err" && l.text == "✗ Preview video failed: cancelled";
  EXPECT_TRUE(failedLine);
  // Neither finished nor .partial preview files may remain.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find("PREVIEW"), std::string::npos) << e.path();
  // No child process, such as the ffmpeg encode, may outlive the cancel.
  EXPECT_TRUE(test::childPids().empty());
}

}  // namespace
}  // namespace gb
