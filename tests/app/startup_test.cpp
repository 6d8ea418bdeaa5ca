// Start-up of the real executable. These tests use the fixed port 47613, so
// the test program holds a resource lock for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/ffmpeg_search.h"
#include "common/clips.h"
#include "process/child.h"
#include "util/files.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

void writeScript(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A private home, PATH and environment for one run of the executable.
struct Sandbox {
  explicit Sandbox(const std::string& name) : dir(test::tempDir(name)) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
    // The browser launcher records the address it was asked to open.
    writeScript(dir / "bin" / "xdg-open",
                "#!/bin/sh\necho \"$1\" >> \"" + (dir / "opened").string() + "\"\n");
    env = {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
           "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "VISTROPE_NO_BROWSER=1"};
  }
  std::string opened() const {
    auto t = readFile(dir / "opened");
    return t ? *t : "";
  }
  fs::path dir;
  std::vector<std::string> env;
};

// The executable started through env(1), so the test controls its whole
// environment.
struct Running {
  Running(const Sandbox& sb, std::vector<std::string> extraEnv = {}, std::vector<std::string> args = {})
      : child(start(sb, std::move(extraEnv), std::move(args))) {}

  static Child start(const Sandbox& sb, std::vector<std::string> extraEnv, std::vector<std::string> args) {
    std::vector<std::string> argv = {"-i"};
    for (const auto& e : sb.env) argv.push_back(e);
    for (const auto& e : extraEnv) argv.push_back(e);
    argv.push_back(GB_BINARY);
    for (const auto& a : args) argv.push_back(a);
    auto c = Child::start("/usr/bin/env", argv, {.pipeStdout = true, .pipeStderr = true});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  // Reads standard error until a line matches, or gives up after `secs`.
  std::string waitFor(const std::regex& re, int secs = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      if (std::regex_search(err, m, re)) return m[0];
      pollfd p{child.stderrFd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[4096];
        ssize_t n = ::read(child.stderrFd(), buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, static_cast<size_t>(n));
      }
    }
    std::smatch m;
    return std::regex_search(err, m, re) ? std::string(m[0]) : std::string();
  }

  std::string pageUrl() {
    std::string line = waitFor(std::regex("running at (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-fA-F]{32})"));
    std::smatch m;
    std::regex_search(line, m, std::regex("http://[^ ]+"));
    return m.empty() ? "" : std::string(m[0]);
  }

  Child child;
  std::string err;
};

std::pair<std::string, int> hostPort(const std::string& url) {
  std::smatch m;
  std::regex_search(url, m, std::regex("http://([0-9.]+):([0-9]+)/"));
  return {m[1], std::stoi(m[2])};
}

std::string tokenOf(const std::string& url) { return url.substr(url.find("?t=") + 3); }

Json apiPost(const std::string& url, const std::string& path, const std::string& body = "{}") {
  auto [host, port] = hostPort(url);
  httplib::Client c(host, port);
  auto r = c.Post(path.c_str(), {{"X-Token", tokenOf(url)}}, body, "application/json");
  if (!r) return nullptr;
  return Json::parse(r->body, nullptr, false);
}

TEST(Startup, ServesAndHandsOverToASecondStart) {
  Sandbox sb("startup-handover");
  Running first(sb);
  std::string url = first.pageUrl();
  ASSERT_FALSE(url.empty()) << first.err;
  EXPECT_EQ(hostPort(url).second, 47613);
  EXPECT_EQ(apiPost(url, "/api/info")["version"], "1.5.0");

  // The second start finds the first, opens its page (with the first's
  // token) and ends without serving.
  Running second(sb);
  // Without a desktop this line is all the user sees.
  EXPECT_EQ(second.waitFor(std::regex("Glimmerband is already running at \\S+")),
            "Glimmerband is already running at " + url)
      << second.err;
  EXPECT_EQ(second.child.wait(), 0);
  // The browser launcher runs on after the second start has ended.
  for (int i = 0; i < 100 && sb.opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sb.opened(), url + "\n");

  // The log starts with the banner and the ffmpeg lines, in order.
  Json log;
  for (int i = 0; i < 50; ++i) {
    log = apiPost(url, "/api/log");
    if (log["lines"].size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(log["lines"].size(), 3u);
  EXPECT_TRUE(log["lines"][0]["s"].get<std::string>().starts_with("Glimmerband 1.5.0 on linux/"));
  EXPECT_TRUE(log["lines"][1]["s"].get<std::string>().starts_with("ffmpeg: "));
  EXPECT_TRUE(log["lines"][2]["s"].get<std::string>().starts_with("ffmpeg version"));

  EXPECT_EQ(apiPost(url, "/api/quit"), Json({{"ok", true}}));
  EXPECT_EQ(first.child.wait(), 0);
}

TEST(Startup, RestartTokenAndUpdatedFromStayOutOfChildren) {
  Sandbox sb("startup-env");
  std::string realFFmpeg = test::ffmpegPath();
  fs::path envDump = sb.dir / "child-env";
  fs::path fake = sb.dir / "ffmpeg-wrapper";
  writeScript(fake, "#!/bin/sh\nenv > \"" + envDump.string() + "\"\nexec \"" + realFFmpeg + "\" \"$@\"\n");
  const std::string token = "0123456789ABCDEF0123456789abcdef";
  Running r(sb, {"VISTROPE_FFMPEG=" + fake.string(), "QX_RESTART_TOKEN=" + token, "QX_UPDATED_FROM=1.4.2"});
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  EXPECT_EQ(tokenOf(url), token);  // kept unchanged, upper case included

  // The version report has run the wrapper once its line is in the log.
  Json log;
  for (int i = 0; i < 100; ++i) {
    log = apiPost(url, "/api/log");
    if (log.dump().find("ffmpeg version") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto env = readFile(envDump);
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("HOME="), std::string::npos);
  EXPECT_EQ(env->find("QX_RESTART_TOKEN"), std::string::npos);
  EXPECT_EQ(env->find("QX_UPDATED_FROM"), std::string::npos);

  bool updated = false;
  for (const auto& l : log["lines"]) updated |= l["s"] == "Updated from 1.4.2 to 1.5.0" && l["k"] == "ok";
  EXPECT_TRUE(updated) << log.dump();
  apiPost(url, "/api/quit");
  EXPECT_EQ(r.child.wait(), 0);
}

TEST(Startup, ModesAndFfmpegSearch) {
  Sandbox sb("startup-modes");
  // No ffmpeg anywhere: the catalogue still prints, serving fails.
  std::vector<std::string> noFFmpeg = {"PATH=" + (sb.dir / "bin").string()};
  {
    Running r(sb, noFFmpeg, {"--venues-json"});
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(r.child.stdoutFd(), buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(r.child.wait(), 0);
    auto j = Json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_array());
    EXPECT_EQ(j.size(), 99u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.substr(0, 4), "[\n {");  // one blank per level
  }
  {
    Running r(sb, noFFmpeg, {"--render", "--venues-json"});
    EXPECT_FALSE(r.waitFor(std::regex("ffmpeg not found: bundled ffmpeg not found")).empty()) << r.err;
    EXPECT_EQ(r.child.wait(), 1);
  }
  // A HAP build beside the chosen ffmpeg is used for HAP and reported.
  fs::path ffdir = sb.dir / "ff";
  fs::create_directories(ffdir);
  fs::create_symlink(test::ffmpegPath(), ffdir / "ffmpeg");
  writeScript(ffdir / "ffmpeg-hap", "#!/bin/sh\nexit 0\n");
  {
    Running r(sb, {"VISTROPE_FFMPEG=" + (ffdir / "ffmpeg").string()}, {"--render"});
    std::string url = r.pageUrl();  // "--render" alone serves the page
    ASSERT_FALSE(url.empty()) << r.err;
    Json log = apiPost(url, "/api/log");
    bool hap = false;
    for (const auto& l : log["lines"]) hap |= l["s"] == "ffmpeg for HAP: " + (ffdir / "ffmpeg-hap").string();
    EXPECT_TRUE(hap) << log.dump();
    apiPost(url, "/api/quit");
    EXPECT_EQ(r.child.wait(), 0);
  }
  // The variable wins even where no ffmpeg could be found otherwise.
  {
    Running r(sb, {noFFmpeg[0], "VISTROPE_FFMPEG=" + (ffdir / "ffmpeg").string()}, {"--render"});
    std::string url = r.pageUrl();
    ASSERT_FALSE(url.empty()) << r.err;
    apiPost(url, "/api/quit");
    EXPECT_EQ(r.child.wait(), 0);
  }
}

// Folders named like the program are not the program, in the bundle's
// folder or on PATH.
TEST(FFmpegSearch, OnlyRegularFilesCount) {
  fs::path dir = test::tempDir("ffmpeg-search");
  fs::create_directories(dir / "ffmpeg");
  EXPECT_EQ(bundledFFmpegIn(dir).error().message, "bundled ffmpeg not found");
  fs::create_directories(dir / "bin" / "ffmpeg");
  EXPECT_EQ(findOnPath((dir / "bin" / "ffmpeg").string()), "");

  writeScript(dir / "ffmpeg" / "ffmpeg", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(bundledFFmpegIn(dir).value(), (dir / "ffmpeg" / "ffmpeg").string());
}

}  // namespace
}  // namespace gb
