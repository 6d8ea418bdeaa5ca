#include "catalogue/saved.h"

#include <cerrno>
#include <utility>

#include "catalogue/builtin.h"
#include "log/log.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/io.h"

namespace gb {

std::mutex screensMu;

namespace {

std::mutex dirMu;
std::filesystem::path dirOverride;

}  // namespace

void setScreensDir(std::filesystem::path dir) {
  std::lock_guard lock(dirMu);
  dirOverride = std::move(dir);
}

Result<std::filesystem::path> screensFile() {
  {
    std::lock_guard lock(dirMu);
    if (!dirOverride.empty()) return dirOverride / "screens.json";
  }
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "screens.json";
}

namespace {

// Where the last unreadable screens.json was put, until the page has been
// told. Guarded by screensMu.
std::string keptAsideNote;

// Moves an unreadable screens.json to the first free name of
// "screens.json.bad", "screens.json.bad2", ... (never over an earlier one),
// so the next save cannot destroy the user's list. Returns the new name, or
// nothing when it could not be moved.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path) {
  for (int n = 1; n < 100; ++n) {
    std::filesystem::path bad = path;
    bad += n == 1 ? std::string(".bad") : ".bad" + std::to_string(n);
    // A hard link never replaces an existing name, unlike a rename.
    std::error_code ec;
    std::filesystem::create_hard_link(path, bad, ec);
    if (!ec) {
      std::filesystem::remove(path, ec);
      return bad;
    }
    if (ec != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

// Why the document is not a screen list, or nothing when it is one (or holds
// none: a missing or null "screens" member counts as nothing saved).
std::optional<std::string> unreadable(const std::string& text, std::optional<std::vector<Screen>>& out) {
  auto doc = parseJson(text);
  if (!doc) return doc.error().message;
  if (!doc->is_object() && !doc->is_null())
    return "it holds " + std::string(doc->type_name()) + ", not an object";
  const Json* list = member(*doc, "screens");
  if (!list || list->is_null()) return std::nullopt;
  std::vector<Screen> screens;
  if (auto st = fromJson(*list, screens); !st) return st.error().message;
  out = std::move(screens);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Screen>> readSavedScreens() {
  auto path = screensFile();
  if (!path) return std::nullopt;
  auto text = readFile(*path);
  if (!text) return std::nullopt;
  std::optional<std::vector<Screen>> screens;
  auto why = unreadable(*text, screens);
  if (!why) return screens;
  auto bad = keepAside(*path);
  if (!bad) {
    logf("warn", "Couldn't read the saved screen list {} ({}), and couldn't move it aside", utf8Path(*path),
         *why);
    return std::nullopt;
  }
  logf("warn", "Couldn't read the saved screen list {} ({}); kept it as {}", utf8Path(*path), *why,
       utf8Path(*bad));
  keptAsideNote = utf8Path(*bad);
  return std::nullopt;
}

Status writeSavedScreens(const std::vector<Screen>& list) {
  auto path = screensFile();
  if (!path) return std::unexpected(path.error());
  if (auto st = makeDirs(path->parent_path()); !st) return st;
  Json doc = Json::object();
  doc["screens"] = toJson(list);
  return writeFileAtomic(*path, doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> getScreens(const std::optional<std::vector<Screen>>& cachedVenues) {
  std::optional<std::vector<Screen>> saved;
  {
    std::lock_guard lock(screensMu);
    saved = readSavedScreens();
  }
  const std::vector<Screen>& defaults = cachedVenues ? *cachedVenues : builtinScreens();
  Json reply = Json::object();
  reply["screens"] = toJson(saved ? *saved : defaults);
  reply["defaults"] = toJson(defaults);
  reply["saved"] = saved.has_value();
  std::lock_guard lock(screensMu);
  if (!keptAsideNote.empty()) reply["keptAside"] = std::exchange(keptAsideNote, std::string());
  return reply;
}

Result<Json> saveScreens(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return fail("json: cannot unmarshal {} into the screens request", doc->type_name());
  }
  std::vector<Screen> list;
  if (const Json* screens = member(*doc, "screens")) {
    if (auto st = fromJson(*screens, list); !st) return std::unexpected(st.error());
  }
  {
    std::lock_guard lock(screensMu);
    if (auto st = writeSavedScreens(list); !st) return std::unexpected(st.error());
  }
  return Json{{"ok", true}};
}

}  // namespace gb
