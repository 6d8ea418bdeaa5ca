// Every route of the program's table with any request body, through the real
// router and JSON frame, in process (no listener).
//
// Input: one byte picks the route (the registered ones, the page, an unknown
// path), one byte picks how the token is presented, the rest is the body.
// The App's ffmpeg is a program that does not exist and PATH names an empty
// folder, so routes that would probe, start a job, open a dialog or reveal a
// file fail before any child process is started; quitting is observed, not
// done.
#include <cstdio>
#include <cstdlib>

#include "app/routes.h"
#include "support.h"

namespace {

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr int kPort = 47999;

struct Harness {
  gb::App app;
  gb::Router router{app};
  std::vector<std::string> paths;

  Harness() {
    const auto& home = gb::fuzz::privateHome();
    app.ffmpeg = app.ffmpegHap = (home / "no-such-dir" / "ffmpeg").string();
    app.token = kToken;
    app.pageUrl = "http://127.0.0.1:47999/?t=" + app.token;
    app.exitProcess = [](int) {};
    router.setPort(kPort);
    gb::registerRoutes(router, app);
    paths = router.paths();
    paths.push_back("/");
    paths.push_back("/api/no-such-route");
  }
};

[[noreturn]] void broken(const std::string& path, const gb::Reply& r, const char* what) {
  std::fprintf(stderr, "%s: %s (status %d): %s\n", path.c_str(), what, r.status, r.body.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives to the end of the process: a quit's delayed exit refers to the App.
  static Harness* h = new Harness;
  std::string_view in = gb::fuzz::asText(data, size);
  const std::string& path = h->paths[gb::fuzz::takeByte(in) % h->paths.size()];
  const uint8_t how = gb::fuzz::takeByte(in) % 16;

  gb::ApiRequest req;
  req.method = "POST";
  req.path = path;
  req.body = std::string(in);
  req.headers.emplace("host", "127.0.0.1:" + std::to_string(kPort));
  if (how == 14) {
    req.query.emplace("t", kToken);
  } else if (how != 15) {
    req.headers.emplace("x-token", kToken);
  }

  gb::Reply r = h->router.handle(req);
  if (r.status != 200 && r.status != 400 && r.status != 403 && r.status != 404) broken(path, r, "odd status");
  // Long replies (the log's) are not parsed again: it would cost more than
  // the request itself.
  if (r.contentType == "application/json" && r.body.size() < 16384) {
    gb::Json reply = gb::Json::parse(r.body, nullptr, false);
    if (reply.is_discarded()) broken(path, r, "reply is not JSON");
    if (r.status == 400 && !(reply.is_object() && reply.contains("error") && reply["error"].is_string()))
      broken(path, r, "a failure without an error text");
  }
  return 0;
}
