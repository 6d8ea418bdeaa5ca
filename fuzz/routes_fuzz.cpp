// Every route of the program's table with any request body, through the real
// router and JSON frame, in process (no listener).
//
// Input: one byte picks the route (the registered ones, the page, an unknown
// path), one byte picks how the token is presented (low four bits), the Host
// (next two) and the declared body length (top two), the rest is the body.
// The decision from the head alone (admit) comes first, as in the server:
// only an admitted request reaches the route.
// The App's ffmpeg is a program that does not exist and PATH names an empty
// folder, so routes that would probe, start a job, open a dialog or reveal a
// file fail before any child process is started; quitting is observed, not
// done.
#include <cstdio>
#include <cstdlib>
#include <optional>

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
  const std::string port = std::to_string(kPort);
  const std::string hosts[] = {"127.0.0.1:" + port, "localhost:" + port, "evil.example:" + port, "127.0.0.1"};
  const uint8_t hostWay = (how >> 4) & 3;
  req.headers.emplace("host", hosts[hostWay]);
  const bool tokenGiven = (how & 15) != 15;
  if ((how & 15) == 14) {
    req.query.emplace("t", kToken);
  } else if (tokenGiven) {
    req.headers.emplace("x-token", kToken);
  }
  const uint64_t lengths[] = {req.body.size(), gb::kMaxRequestBody, gb::kMaxRequestBody + 1, 300u << 20};
  const uint64_t declared = lengths[how >> 6];

  // The head alone decides: a foreign Host, a guarded route without the
  // token, an unknown path and a body over the cap are refused; everything
  // else is let in.
  std::optional<gb::Reply> no = h->router.admit(req, declared);
  const bool guarded = path.starts_with("/api/") && path != "/api/no-such-route";
  const bool known = path == "/" || path == "/hello" || guarded;
  int want = 0;
  if (hostWay >= 2 || (guarded && !tokenGiven)) {
    want = 403;
  } else if (!known) {
    want = 404;
  } else if (declared > gb::kMaxRequestBody) {
    want = 413;
  }
  if (no ? no->status != want : want != 0) {
    std::fprintf(stderr, "%s: admit gave %d, want %d\n", path.c_str(), no ? no->status : 0, want);
    std::abort();
  }
  if (no) return 0;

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
