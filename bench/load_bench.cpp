// The local API under load while a long ribbon renders: 50 clients call the
// page's routes at once for a minute (GB_LOAD_SECONDS), the program's real
// routes on a loopback listener in this process, while a 13408 x 80 job
// runs. Counters per route: answers a second, wrong answers and the slowest
// answer in milliseconds; the process's resident memory before the load, 10 s
// into it, at its end and at its peak; and whether the job's file holds the
// same streams (size, rate, length, sound) as in a run without load.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/probe.h"
#include "app/app.h"
#include "app/router.h"
#include "app/routes.h"
#include "app/server.h"
#include "catalogue/saved.h"
#include "process/child.h"
#include "util/files.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ffmpeg() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  return findOnPath("ffmpeg");
}

int loadSeconds() {
  const char* env = std::getenv("GB_LOAD_SECONDS");
  return env && *env ? std::atoi(env) : 60;
}

// Resident memory of this process in KiB.
double rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6);
  }
  return 0;
}

fs::path benchDir() {
  fs::path dir = fs::temp_directory_path() / "glimmerband-bench" / "load";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct RouteLoad {
  std::string path;
  std::string body;
  const char* mustHave;  // a member every correct JSON answer carries; null for a PNG
  std::atomic<long> answers{0}, wrong{0};
  std::atomic<long> slowestUs{0};
};

void BM_ApiUnderLoad(benchmark::State& state) {
  fs::path dir = benchDir();
  std::string source = (dir / "ribbon.mp4").string();
  // A 20 s source; the job plays it into a 13408 x 80 ribbon ("job s
  // loaded" tells whether the job outlasted the load).
  auto made = runCapture(ffmpeg(), {"-hide_banner", "-v",      "error",     "-y",
                                    "-f",           "lavfi",   "-i",        "testsrc2=s=960x80:r=25:d=20",
                                    "-f",           "lavfi",   "-i",        "sine=d=20",
                                    "-c:v",         "libx264", "-pix_fmt",  "yuv420p",
                                    "-c:a",         "aac",     "-shortest", source});
  if (!made || made->status != 0) {
    state.SkipWithError("making the source failed");
    return;
  }
  App app{dir / "config"};
  app.ffmpeg = app.ffmpegHap = ffmpeg();
  app.token = "0123456789abcdef0123456789abcdef";
  app.exitProcess = [](int) {};
  Router router(app);
  HttpServer server(router);
  int port = *server.bind("127.0.0.1", 0);
  app.pageUrl = fmt::format("http://127.0.0.1:{}/?t={}", port, app.token);
  router.setPort(port);
  registerRoutes(router, app);
  std::thread serving([&] { (void)server.serve(); });
  server.waitUntilServing();

  auto post = [&](const std::string& path, const std::string& body = "{}") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    auto r = c.Post(path.c_str(), {{"X-Token", app.token}}, body, "application/json");
    return r ? Json::parse(r->body, nullptr, false) : Json();
  };
  const std::string job =
      Json{{"path", source}, {"sizes", {{{"w", 13408}, {"h", 80}}}}, {"options", {{"fit", "cut"}}}}.dump();
  const std::string output = (dir / "ribbon_13408x80.mp4").string();
  auto runJob = [&] {
    auto t0 = Clock::now();
    post("/api/start", job);
    while (post("/api/status")["running"] == true)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  double quietSecs = runJob();
  // x264's rate control with frame threads is not repeatable byte for byte,
  // so the two renders are compared by what they hold.
  auto quietInfo = Probe(app.ffmpeg, output);

  std::vector<std::unique_ptr<RouteLoad>> routes;
  auto route = [&](std::string path, std::string body, const char* member) {
    auto r = std::make_unique<RouteLoad>();
    r->path = std::move(path);
    r->body = std::move(body);
    r->mustHave = member;
    routes.push_back(std::move(r));
  };
  route("/api/status", "{}", "running");
  route("/api/log", "{\"since\": 0}", "lines");
  route("/api/probe", Json{{"path", source}}.dump(), "background");
  route("/api/screens", "{}", "screens");
  // The thumbnail route, where this build has it (without the token it is
  // refused when it exists, unknown otherwise). The client encodes the query.
  const std::string thumb = "/api/thumb?at=2&path=" + source;
  if (auto r = httplib::Client("127.0.0.1", port).Get(thumb.c_str()); r && r->status == 403) {
    route(thumb, "", nullptr);
  } else {
    std::fprintf(stderr, "no thumbnail route in this build: left out\n");
  }

  double loadSecs = 0, loadedJobSecs = 0, rssStart = 0, rssWarm = 0, rssEnd = 0, rssPeak = 0;
  bool sameOutput = false;
  for (auto _ : state) {
    std::atomic<bool> loading = true;
    std::thread jobThread([&] {
      loadedJobSecs = runJob();
      auto loadedInfo = Probe(app.ffmpeg, output);
      sameOutput = quietInfo && loadedInfo && toJson(*quietInfo) == toJson(*loadedInfo);
    });
    rssStart = rssPeak = rssKiB();
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
      clients.emplace_back([&, i] {
        RouteLoad& r = *routes[static_cast<size_t>(i) % routes.size()];
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(300, 0);
        while (loading) {
          auto s0 = Clock::now();
          auto res = r.mustHave ? c.Post(r.path.c_str(), {{"X-Token", app.token}}, r.body, "application/json")
                                : c.Get(r.path.c_str(), {{"X-Token", app.token}});
          long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s0).count();
          bool right = res && res->status == 200 &&
                       (r.mustHave ? Json::parse(res->body, nullptr, false).contains(r.mustHave)
                                   : res->body.starts_with("\x89PNG"));
          ++(right ? r.answers : r.wrong);
          for (long seen = r.slowestUs; us > seen && !r.slowestUs.compare_exchange_weak(seen, us);) {
          }
        }
      });
    }
    while (Clock::now() - t0 < std::chrono::seconds(loadSeconds())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      double rss = rssKiB();
      // Once every client thread and connection exists, memory should stay put.
      if (rssWarm == 0 && Clock::now() - t0 >= std::chrono::seconds(10)) rssWarm = rss;
      rssPeak = std::max(rssPeak, rss);
    }
    loading = false;
    for (auto& t : clients) t.join();
    loadSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    rssEnd = rssKiB();
    jobThread.join();
  }

  for (const auto& r : routes) {
    std::string name = r->path.substr(5, r->path.find('?') - 5);
    state.counters[name + " per s"] = static_cast<double>(r->answers) / loadSecs;
    state.counters[name + " wrong"] = static_cast<double>(r->wrong);
    state.counters[name + " slowest ms"] = static_cast<double>(r->slowestUs) / 1000;
  }
  state.counters["rss start MiB"] = rssStart / 1024;
  state.counters["rss at 10 s MiB"] = rssWarm / 1024;
  state.counters["rss end MiB"] = rssEnd / 1024;
  state.counters["rss peak MiB"] = rssPeak / 1024;
  state.counters["job s quiet"] = quietSecs;
  state.counters["job s loaded"] = loadedJobSecs;  // the load ran while the job did, up to its end
  state.counters["same streams"] = sameOutput ? 1 : 0;

  server.stop();
  serving.join();
}

BENCHMARK(BM_ApiUnderLoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace gb
