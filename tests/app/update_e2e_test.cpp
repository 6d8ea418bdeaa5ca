// The service feed and self-update on real executables: the program built as
// 1.5.0 and as 1.6.0 for the test service on its fixed port and the test key,
// against the stand-in service. Uses the fixed port 47613 (the test program
// holds its resource lock).
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "catalogue/builtin.h"
#include "catalogue/screen.h"
#include "common/clips.h"
#include "common/net.h"
#include "process/child.h"
#include "standin.h"
#include "util/files.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  auto t = readFile(p);
  return t ? *t : std::string();
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A private home for one copy of the program, installed in a folder it may
// replace itself in.
struct Sandbox {
  explicit Sandbox(const std::string& name) : dir(test::tempDir(name)) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "app");
    writeText(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (dir / "opened").string() + "\"\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    fs::copy_file(GB_TEST_RELEASE_150, exe);
    env = {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
           "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"};
  }
  fs::path config() const { return dir / "home" / ".config" / "Glimmerband"; }

  fs::path dir;
  fs::path exe = dir / "app" / "glimmerband";
  std::vector<std::string> env;
};

// The program started through env(1) with the sandbox's environment only.
struct Running {
  explicit Running(const Sandbox& sb) : child(start(sb)) {}

  static Child start(const Sandbox& sb) {
    std::vector<std::string> argv = {"-i"};
    for (const auto& e : sb.env) argv.push_back(e);
    argv.push_back(sb.exe.string());
    auto c = Child::start("/usr/bin/env", argv, {.pipeStderr = true});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  // Reads standard error (from `from` on) until the page address shows.
  std::string pageUrl(size_t from = 0, int secs = 30) {
    static const std::regex re("running at (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{32})");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    for (;;) {
      std::smatch m;
      std::string tail = err.substr(std::min(from, err.size()));
      if (std::regex_search(tail, m, re)) return m[1];
      if (std::chrono::steady_clock::now() > end) return "";
      pollfd p{child.stderrFd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[4096];
        ssize_t n = ::read(child.stderrFd(), buf, sizeof buf);
        if (n <= 0) return "";
        err.append(buf, static_cast<size_t>(n));
      }
    }
  }

  Child child;
  std::string err;
};

std::string tokenOf(const std::string& url) { return url.substr(url.find("?t=") + 3); }

Json api(const std::string& url, const std::string& path, const std::string& body = "{}") {
  httplib::Client c("127.0.0.1", 47613);
  c.set_read_timeout(test::kReplyWaitSeconds, 0);
  auto r = c.Post(path.c_str(), {{"X-Token", tokenOf(url)}}, body, "application/json");
  if (!r) return nullptr;
  return Json::parse(r->body, nullptr, false);
}

// Ends whatever copy serves `url` and waits until the port is free, so a
// relaunched copy that is nobody's child never outlives the test.
void quit(const std::string& url) {
  api(url, "/api/quit");
  for (int i = 0; i < 100; ++i) {
    httplib::Client c("127.0.0.1", 47613);
    c.set_connection_timeout(0, 200000);
    if (!c.Get("/hello")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool logHas(const std::string& url, const std::string& kind, const std::string& text) {
  Json log = api(url, "/api/log");
  for (const auto& l : log["lines"])
    if (l["k"] == kind && l["s"] == text) return true;
  return false;
}

// The venue list of revision 7 (5 March 2026): the built-in catalogue and a
// new venue.
std::string venueList() {
  Json screens = toJson(builtinScreens());
  screens.push_back(
      Json{{"league", "AFL"}, {"venue", "X Oval"}, {"screen", "Ribbon"}, {"w", 2400}, {"h", 48}});
  return Json{{"r", 7}, {"d", 1772712000}, {"s", screens}}.dump();
}

void serveFolder(const fs::path& dir) {
  writeText(dir / "venues.json", venueList());
  writeText(
      dir / "update.json",
      Json{{"v", "1.6.0"}, {"n", "Faster previews"}, {"p", "linux-amd64"}, {"file", GB_TEST_RELEASE_160}}
          .dump());
}

std::string savedList() { return Json{{"screens", toJson(builtinScreens())}}.dump(2); }

TEST(UpdateEndToEnd, FeedBringsVenuesAndTheNextVersion) {
  Sandbox sb("e2e-update");
  serveFolder(sb.dir / "service");
  standin::Service service(sb.dir / "service", standin::unbase64(GB_TEST_KEY_SEED));
  ASSERT_EQ(service.start("127.0.0.1", GB_TEST_SERVICE_PORT), GB_TEST_SERVICE_PORT);
  writeText(sb.config() / "screens.json", savedList());
  // Left from an earlier run: a pending record of the running version.
  writeText(sb.config() / "update" / "Glimmerband-1.5.0", "stale");
  writeText(sb.config() / "update" / "pending.json",
            Json{{"v", "1.5.0"}, {"bin", (sb.config() / "update" / "Glimmerband-1.5.0").string()}}.dump());

  Running first(sb);
  std::string url = first.pageUrl();
  ASSERT_FALSE(url.empty()) << first.err;
  EXPECT_FALSE(fs::exists(sb.config() / "update"));

  Json feed = api(url, "/api/feed/check");
  ASSERT_TRUE(feed.is_object()) << feed.dump();
  EXPECT_EQ(feed["version"], "1.5.0");
  EXPECT_EQ(feed["updateReady"], true) << feed.dump();
  EXPECT_EQ(feed["update"]["v"], "1.6.0");
  EXPECT_EQ(feed["venuesRev"], 7);
  EXPECT_EQ(feed.dump().find("bin"), std::string::npos) << feed.dump();
  EXPECT_EQ(api(url, "/api/feed").dump().find("bin"), std::string::npos);
  EXPECT_TRUE(logHas(url, "ok", "Venue list version 7 from 5 Mar 2026: Added X Oval (AFL)."));
  EXPECT_NE(readText(sb.config() / "screens.json").find("X Oval"), std::string::npos);

  Json installed = api(url, "/api/update/install");
  EXPECT_EQ(installed, Json({{"v", "1.6.0"}}));
  EXPECT_EQ(first.child.wait(), 0);

  // The new version takes over the port and the page's token, and opens no
  // browser tab of its own.
  size_t seen = first.err.size();
  std::string again = first.pageUrl(seen);
  ASSERT_EQ(again, url) << first.err;
  Json after = api(url, "/api/feed");
  EXPECT_EQ(after["version"], "1.6.0");
  EXPECT_EQ(after["updated"], "1.5.0");
  EXPECT_TRUE(logHas(url, "ok", "Updated from 1.5.0 to 1.6.0"));
  // Opened once, at the first start, through the private page that leads to
  // the address (the address itself never goes on a command line).
  const fs::path openPage = sb.config() / "glimmerband-open.html";
  EXPECT_EQ(readText(sb.dir / "opened"), openPage.string() + "\n");
  EXPECT_NE(readText(openPage).find("url=" + url + "\""), std::string::npos);
  EXPECT_EQ(fs::file_size(sb.exe), fs::file_size(GB_TEST_RELEASE_160));

  // The replaced executable goes a few seconds after the start.
  fs::path old = sb.exe.string() + ".old";
  for (int i = 0; i < 150 && fs::exists(old); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(old));
  quit(url);
}

TEST(UpdateEndToEnd, ListsSignedWithAnotherKeyChangeNothing) {
  Sandbox sb("e2e-wrong-key");
  serveFolder(sb.dir / "service");
  standin::Service service(sb.dir / "service");  // a key of its own
  ASSERT_EQ(service.start("127.0.0.1", GB_TEST_SERVICE_PORT), GB_TEST_SERVICE_PORT);
  writeText(sb.config() / "screens.json", savedList());

  Running r(sb);
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  Json feed = api(url, "/api/feed/check");
  EXPECT_FALSE(feed.contains("checkError")) << feed.dump();
  EXPECT_EQ(feed["updateError"], "The update offer was not genuine");
  EXPECT_EQ(feed["screensRev"], 0);
  EXPECT_TRUE(logHas(url, "warn", "The venue list from the server wasn't used: not genuine"));
  EXPECT_TRUE(logHas(url, "warn", "Update: the update offer was not genuine"));
  EXPECT_EQ(readText(sb.config() / "screens.json"), savedList());
  EXPECT_FALSE(fs::exists(sb.config() / "venues-feed.txt"));
  EXPECT_FALSE(fs::exists(sb.config() / "update"));
  quit(url);
  EXPECT_EQ(r.child.wait(), 0);
}

}  // namespace
}  // namespace gb
