#include "app/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/ffmpeg_search.h"
#include "app/routes.h"
#include "app/server.h"
#include "catalogue/builtin.h"
#include "check/check.h"
#include "jobs/cli_render.h"
#include "log/log.h"
#include "log/stdlog.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "process/child.h"
#include "process/ffmpeg_run.h"
#include "util/json.h"
#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

namespace {

// Reads a variable and removes it from the environment at once, so that no
// child process inherits it.
std::string takeEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string value = v ? v : "";
  platform::unsetEnv(name);
  return value;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Carries the folder of the program's former name over to the new one.
void migrateConfig() {
  auto base = platform::userConfigDir();
  if (!base) return;
  fs::path oldDir = *base / "Vistrope Classic";
  fs::path newDir = *base / "Glimmerband";
  std::error_code ec;
  if (!fs::exists(newDir, ec) && fs::exists(oldDir, ec)) fs::rename(oldDir, newDir, ec);
}

}  // namespace

bool isHandOverUrl(std::string_view url) {
  const std::string prefix = fmt::format("http://127.0.0.1:{}/?t=", kPort);
  if (!url.starts_with(prefix) || url.size() != prefix.size() + 32) return false;
  url.remove_prefix(prefix.size());
  return std::all_of(url.begin(), url.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Another instance already serving the page: open its page and report true.
bool handOver() {
  auto body = getHello(kPort);
  if (!body) return false;
  std::string appName, url;
  if (auto j = parseJson(*body)) {
    if (!readField(*j, "App", appName) || !readField(*j, "URL", url)) return false;
  }
  // Only our own page address is opened; anything else (a file:// page, an
  // address elsewhere, an option for the opener) comes from a program that
  // merely holds the port, and is treated as a foreign program.
  if (appName != kProductName || !isHandOverUrl(url)) return false;
  // Without a desktop nothing else would tell the user why this start ended.
  stdLog(fmt::format("{} is already running at {}", kProductName, url));
  (void)platform::openBrowser(url);
  return true;
}

// The fixed port, with the fallbacks: a relaunch waits for the old process
// to release it; otherwise any free port will do.
int listen(HttpServer& server, bool restarted) {
  auto port = server.bind("127.0.0.1", kPort);
  for (int retry = 0; !port && restarted && retry < 40; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    port = server.bind("127.0.0.1", kPort);
  }
  if (!port) port = server.bind("127.0.0.1", 0);
  if (!port) fatal(port.error().message);
  return *port;
}

void ffmpegVersion(std::string ffmpeg) {
  std::thread([ffmpeg = std::move(ffmpeg)] {
    auto run = FFmpegRun::start({}, ffmpeg, {"-hide_banner", "-version"}, {.output = RunOutput::Text});
    if (!run) {
      logf("warn", "Couldn't run ffmpeg at {}: {}", ffmpeg, run.error().message);
      return;
    }
    const std::string text = run->readAll();
    if (auto st = run->status("ffmpeg failed"); !st) {
      logf("warn", "Couldn't run ffmpeg at {}: {}", ffmpeg, st.error().message);
      return;
    }
    std::string_view out = text;
    logf("info", "{}", trimSpace(out.substr(0, out.find('\n'))));
  }).detach();
}

void deleteReplacedLater() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (auto exe = exePath()) {
      std::error_code ec;
      fs::path old = *exe;
      old += ".old";
      fs::remove(old, ec);
    }
  }).detach();
}

int serve(const FFmpegPaths& ff, const std::string& restartToken, const std::string& updatedFrom) {
  // Lives until the process ends: background tasks hold references to it.
  static App app;
  bool restarted = !restartToken.empty();
  if (!restarted) {
    if (app.updater.installPendingUpdate()) return 0;
    if (handOver()) return 0;
  }

  static Router router(app);
  static HttpServer server(router);
  int port = listen(server, restarted);

  app.ffmpeg = ff.ffmpeg;
  app.ffmpegHap = ff.hap;
  app.token = validRestartToken(restartToken) ? restartToken : newToken();
  app.touch(Clock::now());
  app.exitProcess = exitNow;
  app.pageUrl = fmt::format("http://127.0.0.1:{}/?t={}", port, app.token);
  router.setPort(port);
  registerRoutes(router, app);

  logf("info", "{} {} on {}/{} · {}", kProductName, kVersion, platform::osName(), platform::archName(),
       kCopyright);
  if (!updatedFrom.empty()) {
    logf("ok", "Updated from {} to {}", updatedFrom, kVersion);
    app.feed.setFeed([&](FeedStatus& s) { s.Updated = updatedFrom; });
    deleteReplacedLater();
  }
  app.updater.notePendingUpdate();
  app.feed.startLoop();
  logf("info", "ffmpeg: {}", app.ffmpeg);
  if (app.ffmpegHap != app.ffmpeg) logf("info", "ffmpeg for HAP: {}", app.ffmpegHap);
  ffmpegVersion(app.ffmpeg);
  startIdleWatch(app);

  stdLog(fmt::format("{} {} running at {} (ffmpeg: {}). {}", kProductName, kVersion, app.pageUrl, app.ffmpeg,
                     kCopyright));
  if (!envSet("VISTROPE_NO_BROWSER")) (void)platform::openBrowser(app.pageUrl);

  auto served = server.serve();
  fatal(served ? "http server stopped" : served.error().message);
}

}  // namespace

int runMain(int argc, char** argv) {
  platform::binaryStdio();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Both are removed before anything else can start a child.
  std::string restartToken = takeEnv("QX_RESTART_TOKEN");
  std::string updatedFrom = takeEnv("QX_UPDATED_FROM");

  if (!args.empty() && args[0] == "--venues-json") {
    std::string text = venuesJsonText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  (void)exePath();
  migrateConfig();
  auto ff = findFFmpeg();
  if (!ff) fatal(ff.error().message);
  if (args.size() >= 2 && args[0] == "--render") {
    return runCLI(ff->ffmpeg, ff->hap, std::vector<std::string>(args.begin() + 1, args.end()), std::cout,
                  std::cerr);
  }
  if (!args.empty() && args[0] == "--check") {
    return check::runCheckCLI(ff->ffmpeg, ff->hap, std::vector<std::string>(args.begin() + 1, args.end()),
                              std::cout, std::cerr);
  }
  return serve(*ff, restartToken, updatedFrom);
}

}  // namespace gb
