/*
 * Connects the page's calls to the program: registerRoutes puts the page and every path on the
 * router, and the handlers here read the request body or query, call into the app's parts and
 * shape the reply. All state comes through App and its members, such as the ffmpeg paths, the
 * probe and load caches, the preview store and the feed; the lambdas hold App by reference, so it
 * must outlive the router. JSON handlers return a value or an Error for the router's frame;
 * picture handlers build their own Reply.
 */
#include "app/routes.h"

#include <charconv>
#include <filesystem>
#include <thread>

#include "analysis/probe.h"
#include "jobs/outcomes.h"
#include "jobs/request.h"
#include "jobs/runner.h"
#include "log/log.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "preview/endpoints.h"
#include "util/assets.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

Json infoReply(const App& app) {
  return Json{{"copyright", kCopyright},
              {"fileManager", platform::fileManagerName()},
              {"version", kVersion},
              {"canSuggest", app.feed.canSuggest()}};
}

Result<Json> diagLog(const ApiRequest& req) {
  int64_t since = 0;
  // A body that isn't JSON at all also leaves since at 0.
  if (auto body = parseJson(req.body)) {
    // An unreadable body or "since" counts as 0.
    if (!readField(*body, "since", since)) since = 0;
  }
  ActivityLog::Slice s = activityLog().since(since);
  // lines is null, not an empty array, when the slice is empty; last goes out either way.
  Json lines = nullptr;
  if (!s.lines.empty()) {
    lines = Json::array();
    for (const LogLine& l : s.lines)
      lines.push_back(Json{{"n", l.n}, {"t", l.t}, {"k", l.kind}, {"s", l.text}});
  }
  return Json{{"lines", std::move(lines)}, {"last", s.last}};
}

Result<Json> quit(App& app) {
  // The job is cancelled before the process is ended.
  app.cancelJob();
  // The exit waits 300 ms on its own thread so the reply can still be written; the thread holds
  // app by reference until the process ends.
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.exitProcess(0);
  }).detach();
  return Json{{"ok", true}};
}

// The page's Restart: installs the pending update, starts it with this
// page's token and ends this process once the reply is on its way.
Result<Json> installUpdate(App& app) {
  auto v = app.updater.installNow(app.token, app.running());
  // When installNow fails, its error goes to the page and the process keeps running.
  if (!v) return std::unexpected(v.error());
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    app.exitProcess(0);
  }).detach();
  return Json{{"v", *v}};
}

// The file dialog's failure in one sentence that points to the path box;
// what the dialog program said goes to the activity log.
Error pickError(const Error& e) {
  logf("err", "{}", e.message);
  // NoDisplay and Unavailable get their own reasons; every other kind is reported as the dialog
  // program failing.
  std::string why = e.kind == ErrorKind::NoDisplay ? "there's no desktop display to show it on"
                    : e.kind == ErrorKind::Unavailable
                        ? "no file dialog program (zenity or kdialog) is installed"
                        : "the dialog program failed (the details are in Diagnostics)";
  // The kind is kept, and the dialog's own message rides along as the third field.
  return Error{
      e.kind,
      "The file dialog can't open here: " + why + ". Paste the video's full path into the box instead.",
      e.message};
}

Result<Json> pick(App& app) {
  auto path = platform::pickFile();
  if (!path) return std::unexpected(pickError(path.error()));
  // An empty path from the dialog means the user cancelled; that is a normal reply, not an error.
  if (path->empty()) return Json{{"cancelled", true}};
  // Loading is handed the same app.loads that /api/probe is given and /api/probe/progress polls.
  auto probed = loadSource(app.ffmpeg, *path, app.loads);
  if (!probed) return std::unexpected(probed.error());
  return toJson(*probed);
}

Result<Json> revealFile(const ApiRequest& req) {
  auto body = parseJson(req.body);
  if (!body) return std::unexpected(body.error());
  std::string path;
  if (auto st = readField(*body, "path", path); !st) return std::unexpected(st.error());
  // Only folders are shown: were the parent a file, the fallback of opening
  // the containing folder would open that file with its own application.
  std::error_code ec;
  // Example: "/home/u/a.mp4" gives "/home/u"; a relative path is made absolute against the current
  // directory first.
  std::filesystem::path folder = std::filesystem::absolute(pathFromUtf8(path), ec).parent_path();
  if (ec || !std::filesystem::is_directory(folder, ec))
    return fail(ErrorKind::NotFound, "can't show {}: {} isn't a folder", path, utf8Path(folder));
  // The reveal itself gets the path as given, not the folder.
  if (auto st = platform::reveal(path); !st) return std::unexpected(st.error());
  return Json{{"ok", true}};
}

namespace {

// A query value as a decimal integer; a missing or malformed one is 0.
int64_t queryInt(const ApiRequest& req, const std::string& name) {
  std::string v = req.param(name);
  int64_t n = 0;
  // from_chars must consume the whole value: "42" is 42 and "-3" is -3, but "42x", "+3", "" and an
  // out-of-range number are all 0.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

Reply pngReply(std::string png) {
  return Reply{200, "image/png", std::move(png), {{"Cache-Control", "no-store"}}};
}

}  // namespace

Result<Json> preview(App& app, const ApiRequest& req) {
  // readJob may reuse app.probes, the probe cache that thumbnails and /api/outcomes are also
  // given.
  auto job = readJob(app.ffmpeg, req.body, &app.probes);
  if (!job) return std::unexpected(job.error());
  return makePreview(app.previews, app.ffmpeg, job->info, job->targets,
                     app.smartPlans.lookup(app.ffmpeg, job->info), job->req.At);
}

Reply previewImage(App& app, const ApiRequest& req) {
  // A missing or malformed id or page reads as 0, which reaches previewPage like any other number.
  auto found = app.previews.previewPage(queryInt(req, "id"), queryInt(req, "page"));
  if (!found) return Router::plainError(404, "no preview");
  return pngReply(*found->png);
}

Reply thumb(App& app, const ApiRequest& req) {
  // path and at go to thumbPNG as raw strings, and any failure becomes the same 404.
  auto png = thumbPNG(app.ffmpeg, req.param("path"), req.param("at"), &app.probes);
  if (!png) {
    // The reply stays the page's plain "no frame"; the log says why.
    logf("warn", "No thumbnail of {}: {}", req.param("path"), png.error().message);
    return Router::plainError(404, "no frame");
  }
  return pngReply(std::move(*png));
}

// The tab's icon: three bars of a ribbon, in the page's accent colour.
Reply icon() {
  // The icon may be cached for a day (86400 s); it is fixed text, not built per request.
  return Reply{200,
               "image/svg+xml",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
               "<rect width=\"32\" height=\"32\" rx=\"8\" fill=\"#1f6feb\"/>"
               "<rect x=\"5\" y=\"12\" width=\"6\" height=\"8\" fill=\"#fff\"/>"
               "<rect x=\"13\" y=\"12\" width=\"6\" height=\"8\" fill=\"#fff\"/>"
               "<rect x=\"21\" y=\"12\" width=\"6\" height=\"8\" fill=\"#fff\"/></svg>",
               {{"Cache-Control", "max-age=86400"}, {"X-Content-Type-Options", "nosniff"}}};
}

void registerRoutes(Router& router, App& app) {
  router.page(std::string(assets::index_html()));
  // /hello is open: a caller without the token can learn it is this program, and only a same-user
  // peer also gets the page address.
  router.open("/hello", [&app](const ApiRequest& r) -> Result<Json> {
    // The address carries the token: only the user's own programs (a second
    // start) get it, never another account on the same machine.
    if (!platform::peerIsSameUser(r.localPort, r.remotePort)) return Json{{"App", kProductName}};
    return Json{{"App", kProductName}, {"URL", app.pageUrl}};
  });
  router.api("/api/info", [&app](const ApiRequest&) -> Result<Json> { return infoReply(app); });
  router.api("/api/quit", [&app](const ApiRequest&) { return quit(app); });
  router.api("/api/log", diagLog);
  router.api("/api/pick", [&app](const ApiRequest&) { return pick(app); });
  router.api("/api/probe",
             [&app](const ApiRequest& r) { return probeRequest(app.ffmpeg, r.body, &app.loads); });
  router.api("/api/probe/progress", [&app](const ApiRequest&) -> Result<Json> { return app.loads.poll(); });
  router.api("/api/reveal", revealFile);
  // Being raw routes, the icon, thumbnails and preview images all need the token, from the x-token
  // header or the t query value.
  router.raw("/api/icon", [](const ApiRequest&) { return icon(); });
  router.raw("/api/thumb", [&app](const ApiRequest& r) { return thumb(app, r); });
  router.api("/api/preview", [&app](const ApiRequest& r) { return preview(app, r); });
  router.raw("/api/preview/image", [&app](const ApiRequest& r) { return previewImage(app, r); });
  router.api("/api/preview/save", [&app](const ApiRequest& r) { return previewSave(app.previews, r.body); });
  router.api("/api/outcomes", [&app](const ApiRequest& r) { return outcomes(app, r.body, &app.probes); });
  router.api("/api/start", [&app](const ApiRequest& r) { return start(app, r.body); });
  router.api("/api/status", [&app](const ApiRequest&) -> Result<Json> { return status(app); });
  router.api("/api/cancel", [&app](const ApiRequest&) -> Result<Json> { return cancelJob(app); });
  router.api("/api/check", [&app](const ApiRequest& r) { return checkAgain(app, r.body); });
  router.api("/api/screens",
             [&app](const ApiRequest&) { return app.screens.getScreens(app.screens.cachedVenueScreens()); });
  router.api("/api/screens/save", [&app](const ApiRequest& r) { return app.screens.saveScreens(r.body); });
  router.api("/api/feed",
             [&app](const ApiRequest&) -> Result<Json> { return toJson(app.feed.feedSnapshot()); });
  // A failed check sends its message with the first letter upper-cased; a success answers with the
  // same snapshot as /api/feed.
  router.api("/api/feed/check", [&app](const ApiRequest&) -> Result<Json> {
    if (auto st = app.feed.checkFeed(); !st)
      return failFrom(st.error(), "{}", upperFirst(st.error().message));
    return toJson(app.feed.feedSnapshot());
  });
  router.api("/api/suggest", [&app](const ApiRequest& r) { return app.feed.suggest(r.body); });
  router.api("/api/update/install", [&app](const ApiRequest&) { return installUpdate(app); });
}

}  // namespace gb
