#include "catalogue/saved.h"

#include <sys/stat.h>

#include <cerrno>

#include "catalogue/builtin.h"
#include "platform/paths.h"
#include "util/files.h"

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

std::optional<std::vector<Screen>> readSavedScreens() {
  auto path = screensFile();
  if (!path) return std::nullopt;
  auto text = readFile(*path);
  if (!text) return std::nullopt;
  auto doc = parseJson(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  const Json* list = member(*doc, "screens");
  if (!list || list->is_null()) return std::nullopt;
  std::vector<Screen> screens;
  if (!fromJson(*list, screens)) return std::nullopt;
  return screens;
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
