// The real executable killed with SIGKILL at random moments: whatever it was
// doing, the files it keeps and the files it made must survive, and the
// next start must be normal. These tests use the fixed port 47613.
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "common/clips.h"
#include "common/net.h"
#include "process/child.h"
#include "util/files.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

// Moves this thread, and the threads and programs it starts from now on, to
// a network namespace of its own with only loopback up, so that another
// instance on this machine's fixed port cannot take the hand-over. Needs
// root, as CI has; without it the shared port is used.
void privateLoopback() {
  static bool done = false;
  if (done || ::unshare(CLONE_NEWNET) != 0) return;
  done = true;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  ::close(fd);
}

// One run of the executable with a private home; killed, never quit.
class Instance {
 public:
  explicit Instance(const fs::path& home) : child_(start(home)) {
    std::string err;
    std::smatch m;
    const std::regex running(
        "Glimmerband [^ ]+ running at (http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{32}))");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::regex_search(err, m, running) && std::chrono::steady_clock::now() < end) {
      pollfd p{child_.stderrFd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.stderrFd(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
    // Another instance on the fixed port (outside this test) gets the hand-over.
    if (m.empty()) throw std::runtime_error("the program did not start serving: " + err);
    port = std::stoi(m[2]);
    token = m[3];
  }

  // POSTs with the token; null when nothing (or no JSON) came back.
  Json post(const std::string& path, const std::string& body = "{}") const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(test::kReplyWaitSeconds, 0);
    auto r = c.Post(path.c_str(), {{"X-Token", token}}, body, "application/json");
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }

  void kill() {
    child_.kill();
    child_.wait();
  }

  int port = 0;
  std::string token;

 private:
  static Child start(const fs::path& home) {
    std::vector<std::string> argv = {"-i",
                                     "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                     "PATH=/usr/bin:/bin",
                                     "VISTROPE_NO_BROWSER=1",
                                     GB_BINARY};
    auto c = Child::start("/usr/bin/env", argv, {.pipeStderr = true});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  Child child_;
};

std::string fileText(const fs::path& p) {
  auto t = readFile(p);
  return t ? *t : std::string("<missing>");
}

Json screenList(int n, const std::string& venue) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"venue", venue},
                    {"screen", "Ribbon " + std::to_string(i)},
                    {"w", 1920 + 2 * i},
                    {"h", 80},
                    {"on", true}});
  }
  return Json{{"screens", list}};
}

TEST(Crash, KilledWhileSavingScreensKeepsTheOldOrTheNewList) {
  privateLoopback();
  fs::path home = test::tempDir("crash-screens");
  fs::path file = home / ".config" / "Glimmerband" / "screens.json";
  const std::string small = screenList(3, "Old Park").dump(), large = screenList(60, "New Oval").dump();

  // The exact texts the program writes for either list.
  std::string smallText, largeText;
  {
    Instance app(home);
    ASSERT_EQ(app.post("/api/screens/save", large), Json({{"ok", true}}));
    largeText = fileText(file);
    ASSERT_EQ(app.post("/api/screens/save", small), Json({{"ok", true}}));
    smallText = fileText(file);
    app.kill();
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 100; ++round) {
    Instance app(home);
    // Saves alternate between the two lists until the program is gone.
    std::atomic<bool> saving = true;
    std::promise<void> firstSent;
    std::thread saver([&] {
      httplib::Client c("127.0.0.1", app.port);
      for (int i = 0; saving; ++i) {
        c.Post("/api/screens/save", {{"X-Token", app.token}}, i % 2 == 0 ? large : small, "application/json");
        if (i == 0) firstSent.set_value();
      }
    });
    firstSent.get_future().wait();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 20000)(random)));
    app.kill();
    saving = false;
    saver.join();

    std::string text = fileText(file);
    ASSERT_TRUE(text == smallText || text == largeText) << "round " << round << ":\n" << text;
  }
  // And the list still loads in a normal start.
  Instance app(home);
  EXPECT_EQ(app.post("/api/screens")["saved"], true);
  app.kill();
}

// True when `path` is a whole render: ffmpeg reads every packet of it
// without a complaint. (Renders are not byte for byte repeatable: x264's
// rate control with frame threads depends on timing.)
bool wholeRender(const fs::path& path) {
  auto r = runCapture(test::ffmpegPath(), {"-nostdin", "-v", "error", "-i", path.string(), "-map", "0", "-c",
                                           "copy", "-f", "null", "-"});
  return r && r->status == 0 && r->err.empty();
}

// The files of a job, by name.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = fileText(e.path());
  return out;
}

TEST(Crash, KilledDuringAJobLeavesEarlierRendersIntact) {
  privateLoopback();
  fs::path home = test::tempDir("crash-job-home");
  fs::path dir = test::tempDir("crash-job");
  const std::string source = (dir / "promo.mp4").string();
  fs::copy_file(test::clip("crash-src-160x40.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x40:r=10:d=1", "-f",
                                                    "lavfi", "-i", "sine=d=1", "-c:v", "libx264", "-pix_fmt",
                                                    "yuv420p", "-c:a", "aac", "-shortest"}),
                source);
  // Two file sets, the second with a copy for another venue.
  Json screens = Json::array();
  for (const char* venue : {"North", "South"})
    screens.push_back({{"venue", venue}, {"screen", "Ribbon"}, {"w", 320}, {"h", 40}, {"on", true}});
  screens.push_back({{"venue", "North"}, {"screen", "Fascia"}, {"w", 160}, {"h", 40}, {"on", true}});
  const std::string job =
      Json{{"path", source}, {"screens", screens}, {"options", {{"fit", "cut"}, {"fileNames", "venue"}}}}
          .dump();
  auto runToEnd = [&](const Instance& app) {
    EXPECT_EQ(app.post("/api/start", job), Json({{"ok", true}}));
    for (int i = 0; i < 1200 && app.post("/api/status")["running"] == true; ++i)
      std::this_thread::sleep_for(Ms(50));
  };

  // What a finished job writes, and how long it takes.
  std::map<std::string, std::string> made;
  double jobMs = 0;
  {
    Instance app(home);
    auto t0 = std::chrono::steady_clock::now();
    runToEnd(app);
    jobMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    made = filesIn(dir);
    app.kill();
  }
  made.erase("promo.mp4");
  ASSERT_EQ(made.size(), 3u);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 100; ++round) {
    // Earlier renders of the same names, which a killed job must not touch.
    std::map<std::string, std::string> earlier;
    for (const auto& [name, bytes] : made) {
      earlier[name] = "earlier render " + std::to_string(round) + " of " + name;
      std::ofstream(dir / name, std::ios::binary) << earlier[name];
    }
    Instance app(home);  // a normal start after the kill
    ASSERT_EQ(app.post("/api/status")["running"], false) << "round " << round;
    ASSERT_EQ(app.post("/api/start", job), Json({{"ok", true}})) << "round " << round;
    std::this_thread::sleep_for(Ms(std::uniform_int_distribution(0, static_cast<int>(jobMs * 1.1))(random)));
    app.kill();

    for (const auto& [name, bytes] : filesIn(dir)) {
      if (name == "promo.mp4" || name.find(".partial") != std::string::npos) continue;
      ASSERT_TRUE(made.contains(name)) << "round " << round << ": unexpected " << name;
      // Either untouched, or the whole new render moved into place.
      ASSERT_TRUE(bytes == earlier[name] || bytes == made[name] || wholeRender(dir / name))
          << "round " << round << ": " << name;
    }
  }

  // The next job of the same outputs leaves no partial file behind.
  Instance app(home);
  runToEnd(app);
  app.kill();
  std::map<std::string, std::string> after = filesIn(dir);
  after.erase("promo.mp4");
  ASSERT_EQ(after.size(), made.size());
  for (const auto& [name, bytes] : after) {
    EXPECT_TRUE(made.contains(name)) << name;
    EXPECT_TRUE(wholeRender(dir / name)) << name;
  }
}

}  // namespace
}  // namespace gb
