#include "app/routes.h"

#include <thread>

#include "log/log.h"
#include "platform/platform.h"
#include "util/assets.h"

namespace gb {

Json infoReply() {
  return Json{{"copyright", kCopyright}, {"fileManager", platform::fileManagerName()}, {"version", kVersion}};
}

Result<Json> diagLog(const ApiRequest& req) {
  int64_t since = 0;
  if (auto body = parseJson(req.body)) {
    // An unreadable body or "since" counts as 0.
    if (!readField(*body, "since", since)) since = 0;
  }
  ActivityLog::Slice s = activityLog().since(since);
  Json lines = nullptr;
  if (!s.lines.empty()) {
    lines = Json::array();
    for (const LogLine& l : s.lines) lines.push_back(Json{{"n", l.n}, {"t", l.t}, {"k", l.kind}, {"s", l.text}});
  }
  return Json{{"lines", std::move(lines)}, {"last", s.last}};
}

Result<Json> quit(App& app) {
  {
    std::lock_guard lock(app.mu);
    if (app.cancel) app.cancel();
  }
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.exitProcess(0);
  }).detach();
  return Json{{"ok", true}};
}

void registerRoutes(Router& router, App& app) {
  router.page(std::string(assets::index_html()));
  router.open("/hello", [&app](const ApiRequest&) -> Result<Json> {
    return Json{{"App", kProductName}, {"URL", app.pageUrl}};
  });
  router.api("/api/info", [](const ApiRequest&) -> Result<Json> { return infoReply(); });
  router.api("/api/quit", [&app](const ApiRequest&) { return quit(app); });
  router.api("/api/log", diagLog);
}

}  // namespace gb
