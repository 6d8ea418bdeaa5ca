// What a neighbour on the same machine could plant for a job: sources that
// are not local files, and links at the names a job writes before moving its
// files into place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/clips.h"
#include "common/net.h"
#include "jobs/api_fixture.h"
#include "jobs/partial.h"
#include "jobs/runner.h"
#include "platform/net.h"
#include "process/watchdog.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

// A loopback listener that counts the connections made to it: a source
// handed to ffmpeg as a web address would show up here.
struct CountingListener {
  CountingListener() {
    fd = test::listenLoopback(port);
    if (fd < 0) return;
    accepter = std::thread([this] {
      for (int c; (c = platform::acceptSocket(fd)) >= 0;) {
        ++accepted;
        platform::closeSocket(c);
      }
    });
  }
  ~CountingListener() {
    if (fd < 0) return;
    platform::shutdownSocket(fd, platform::kShutBoth);
#ifdef _WIN32
    // Winsock wakes a waiting accept only when its socket is closed.
    platform::closeSocket(fd);
    accepter.join();
#else
    accepter.join();
    platform::closeSocket(fd);
#endif
  }
  int fd = -1;
  int port = 0;
  std::atomic<int> accepted{0};
  std::thread accepter;
};

class JobSafety : public test::ApiJobTest {
 protected:
  std::string smallClip(const std::string& name) {
    std::string dst = test::tempDir(name) + "/promo.mp4";
    fs::copy_file(test::clip("job-src-320x80.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=10:d=1", "-f",
                                                    "lavfi", "-i", "sine=d=1", "-c:v", "libx264", "-pix_fmt",
                                                    "yuv420p", "-c:a", "aac", "-shortest"}),
                  dst);
    return dst;
  }
};

// A web address, an ffmpeg protocol, a FIFO (which would block ffmpeg for
// good), a folder, a device or a relative path is refused on every route
// that takes a source, before any ffmpeg starts.
TEST_F(JobSafety, OnlyLocalRegularFilesAreSources) {
  CountingListener web;
  ASSERT_GT(web.port, 0);
  std::string dir = test::tempDir("safety-sources");
  std::string real = smallClip("safety-sources-real");
  std::vector<std::string> sources = {
      "http://127.0.0.1:" + std::to_string(web.port) + "/v/clip.mp4",
      "concat:" + real + "|" + real,
      "file:" + real,
      dir,
      "promo.mp4",
  };
#ifdef _WIN32
  sources.push_back("NUL");
#else
  std::string fifo = dir + "/clip.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sources.push_back(fifo);
  sources.push_back("/dev/zero");
#endif
  Json sizes = {{{"w", 640}, {"h", 40}}};
  for (const std::string& src : sources) {
    // Loading says what a folder is; the other routes refuse it like the rest.
    const char* loadSays = src == dir ? "that's a folder, not a video file" : "can't find that file";
    EXPECT_EQ(post("/api/probe", {{"path", src}}), Json({{"error", loadSays}})) << src;
    for (const char* route : {"/api/start", "/api/preview"})
      EXPECT_EQ(post(route, {{"path", src}, {"sizes", sizes}}), Json({{"error", "can't find that file"}}))
          << route << " " << src;
  }
  EXPECT_EQ(web.accepted, 0);
  // A missing file keeps each route's own message.
  EXPECT_EQ(post("/api/probe", {{"path", dir + "/gone.mp4"}}), Json({{"error", "can't find that file"}}));
  EXPECT_EQ(post("/api/start", {{"path", dir + "/gone.mp4"}, {"sizes", sizes}}),
            Json({{"error", "file not found"}}));
#ifdef _WIN32
  // "con.mp4" names the console up to Windows 10, and nothing on Windows 11
  // (or wine): either way it is never read.
  EXPECT_EQ(post("/api/probe", {{"path", dir + "\\con.mp4"}}), Json({{"error", "can't find that file"}}));
  for (const char* route : {"/api/start", "/api/preview"}) {
    std::string error = post(route, {{"path", dir + "\\con.mp4"}, {"sizes", sizes}})["error"];
    EXPECT_TRUE(error == "can't find that file" || error == "file not found") << route << ": " << error;
  }
#else  // wine can't make symbolic links
  // A link to a regular file is the user's own shortcut and is read.
  fs::create_symlink(real, dir + "/link.mp4");
  EXPECT_EQ(post("/api/probe", {{"path", dir + "/link.mp4"}})["info"]["width"], 320);
#endif
}

// A regular file can still send ffmpeg on to a FIFO (a playlist naming one),
// where it waits for ever and ignores SIGTERM: the probe stops it once it
// makes no progress.
#ifndef _WIN32
TEST_F(JobSafety, ProbeThatMakesNoProgressIsStopped) {
  std::string dir = test::tempDir("safety-stuck");
  ASSERT_EQ(::mkfifo((dir + "/seg.ts").c_str(), 0600), 0);
  std::ofstream(dir + "/clip.mp4")
      << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg.ts\n#EXT-X-ENDLIST\n";
  // The limit is a test setting (30 s in use).
  EXPECT_EQ(post("/api/probe", {{"path", dir + "/clip.mp4"}}),
            Json({{"error", "reading that file got stuck: ffmpeg made no progress for " +
                                limitSeconds(noProgressLimit()) + " s, so it was stopped"}}));
}
#endif

// A link planted at any name a job writes before the move into place (the
// rendered pair, a copy for a second screen, the stripped version, the
// preview video) is replaced, never written through: the file it points to
// stays byte for byte as it was.
#ifndef _WIN32  // wine can't make symbolic links
TEST_F(JobSafety, LinksAtInBetweenNamesAreNotFollowed) {
  std::string src = smallClip("safety-links");
  std::string dir = fs::path(src).parent_path().string();
  std::string victim = test::tempDir("safety-links-victim") + "/precious.txt";
  const std::string precious = "the neighbour wants this overwritten\n";
  std::ofstream(victim) << precious;

  Json screens = Json::array();
  for (const char* venue : {"North", "South"})
    screens.push_back({{"venue", venue}, {"screen", "Ribbon"}, {"w", 1920}, {"h", 40}, {"on", true}});
  Json job = {{"path", src},
              {"screens", screens},
              {"stripped", true},
              {"previewVideo", true},
              {"options", {{"format", "both"}, {"fileNames", "venue"}, {"fit", "cut"}}}};
  auto run = [&] {
    Json r = post("/api/start", job);
    EXPECT_EQ(r, Json({{"ok", true}})) << r.dump();
    Json s = waitFinished();
    std::vector<std::string> made;
    for (const Json& o : s["outputs"]) {
      EXPECT_EQ(o["status"], "done") << s.dump();
      for (const Json& f : o["files"]) made.push_back(f);
    }
    return made;
  };
  // A first run names every file: the rendered pair and its copy, both
  // stripped versions and the preview video.
  const std::vector<std::string> finals = run();
  ASSERT_EQ(finals.size(), 7u);
  for (const std::string& f : finals) {
    fs::remove(f);
    fs::create_symlink(victim, partialPath(f));
  }

  EXPECT_EQ(run(), finals);
  EXPECT_EQ(*readFile(victim), precious);
  for (const std::string& f : finals) {
    EXPECT_EQ(fs::symlink_status(f).type(), fs::file_type::regular) << f;
    EXPECT_FALSE(fs::exists(fs::symlink_status(partialPath(f)))) << partialPath(f);
  }
}
#endif

// A set of preview-video pages whose move into place fails half-way (a
// folder where page 2 goes) leaves no page at all, neither this run's nor an
// earlier run's: never a mix of the two.
TEST_F(JobSafety, PreviewVideoMoveFailureLeavesNoMixedSet) {
  std::string src = smallClip("safety-pv-move");
  std::string dir = fs::path(src).parent_path().string();
  const std::string base = dir + "/promo_PREVIEW_1920x1080";
  std::ofstream(base + ".mp4") << "earlier page 1";
  fs::create_directory(base + "_page2.mp4");
  std::ofstream(base + "_page3.mp4") << "earlier page 3";
  // Three tall ribbons need three preview pages.
  Json r = post("/api/start",
                {{"path", src},
                 {"sizes", {{{"w", 16}, {"h", 1000}}, {{"w", 20}, {"h", 1000}}, {{"w", 24}, {"h", 1000}}}},
                 {"previewVideo", true}});
  ASSERT_EQ(r, Json({{"ok", true}})) << r.dump();
  Json s = waitFinished();
  const Json& pv = s["outputs"].back();
  ASSERT_EQ(pv["files"].size(), 3u) << s.dump();
  EXPECT_EQ(pv["status"], "error");
  EXPECT_TRUE(pv["error"].get<std::string>().starts_with("can't save promo_PREVIEW_1920x1080_page2.mp4"))
      << pv;
  EXPECT_FALSE(fs::exists(base + ".mp4"));
  EXPECT_FALSE(fs::exists(base + "_page3.mp4"));
  EXPECT_TRUE(fs::is_directory(base + "_page2.mp4"));  // not ours to remove
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

// Every output file is first made, empty and our own, under its in-between
// name: an old file there is replaced, and a folder there fails the output
// before any work and stays, as it is not ours.
TEST(PartialFiles, MakeEachFileBeforeItIsWritten) {
  const std::string dir = test::tempDir("partial-create");
  std::ofstream(partialPath(dir + "/old.mp4")) << "left by a killed run";
  fs::create_directory(partialPath(dir + "/taken.mp4"));

  PartialFiles saving;
  auto old = saving.create(dir + "/old.mp4");
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(*old, dir + "/old.partial.mp4");
  EXPECT_EQ(fs::file_size(*old), 0u);
  auto taken = saving.create(dir + "/taken.mp4");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "open " + dir + "/taken.partial.mp4: is a directory");

  saving.discard();
  EXPECT_FALSE(fs::exists(*old));
  EXPECT_TRUE(fs::is_directory(dir + "/taken.partial.mp4"));
}

}  // namespace
}  // namespace gb
