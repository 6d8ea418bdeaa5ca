/*
 * Keeps the user's screen list in screens.json. Each read parses the file afresh and each write
 * replaces it whole. A file that does not decode as a screen list is moved aside, so a later save
 * cannot overwrite it. The public calls take the store's lock and then run readLocked or
 * writeLocked. getScreens takes the lock twice in turn: once inside readSaved, and again to hand
 * over the kept-aside note.
 */
#include "catalogue/saved.h"

#include <cerrno>
#include <utility>

#include "catalogue/builtin.h"
#include "log/log.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/io.h"

namespace gb {

Result<std::filesystem::path> ScreenStore::file(const char* name) const {
  // A store given its own folder never consults the configuration folder, so that folder's error
  // cannot arise for it.
  if (!folder_.empty()) return folder_ / name;
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

Result<std::filesystem::path> ScreenStore::screensFile() const { return file("screens.json"); }

Result<std::filesystem::path> ScreenStore::venuesPath() const { return file("venues-feed.txt"); }

namespace {

// Moves an unreadable screens.json to the first free name of
// "screens.json.bad", "screens.json.bad2", ... (never over an earlier one),
// so the next save cannot destroy the user's list. Returns the new name, or
// nothing when it could not be moved.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path) {
  // At most 99 names are tried. If screens.json.bad and .bad2 already exist, both links fail with
  // file_exists and the third pass links .bad3. Any other error ends the search at once.
  for (int n = 1; n < 100; ++n) {
    std::filesystem::path bad = path;
    bad += n == 1 ? std::string(".bad") : ".bad" + std::to_string(n);
    // A hard link never replaces an existing name, unlike a rename.
    std::error_code ec;
    std::filesystem::create_hard_link(path, bad, ec);
    if (!ec) {
      // The original name is removed only after the new link exists, so the contents always keep a
      // name.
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
  // Decoding goes into a local vector, so `out` stays empty when it fails.
  if (auto st = fromJson(*list, screens); !st) return st.error().message;
  out = std::move(screens);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Screen>> ScreenStore::readLocked() {
  auto path = screensFile();
  if (!path) return std::nullopt;
  auto text = readFile(*path);
  // A file that cannot be read counts as nothing saved and is never moved aside; only contents
  // that fail to decode are moved.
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
  keptAsideNote_ = utf8Path(*bad);
  return std::nullopt;
}

std::optional<std::vector<Screen>> ScreenStore::readSaved() {
  MutexLock lock(mu_);
  return readLocked();
}

Status ScreenStore::writeSaved(const std::vector<Screen>& list) {
  MutexLock lock(mu_);
  return writeLocked(list);
}

Status ScreenStore::writeLocked(const std::vector<Screen>& list) {
  auto path = screensFile();
  if (!path) return std::unexpected(path.error());
  if (auto st = makeDirs(path->parent_path()); !st) return st;
  Json doc = Json::object();
  doc["screens"] = toJson(list);
  return writeFileAtomic(*path, doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> ScreenStore::getScreens(const std::optional<std::vector<Screen>>& cachedVenues) {
  std::optional<std::vector<Screen>> saved = readSaved();
  const std::vector<Screen>& defaults = cachedVenues ? *cachedVenues : builtinScreens();
  Json reply = Json::object();
  reply["screens"] = toJson(saved ? *saved : defaults);
  reply["defaults"] = toJson(defaults);
  reply["saved"] = saved.has_value();
  MutexLock lock(mu_);
  // std::exchange empties the note as it takes it, so each kept-aside file is named in one reply
  // only.
  if (!keptAsideNote_.empty()) reply["keptAside"] = std::exchange(keptAsideNote_, std::string());
  return reply;
}

Result<Json> ScreenStore::saveScreens(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into the screens request", doc->type_name());
  }
  std::vector<Screen> list;
  // Without a "screens" member, or with a null one, the list stays empty and an empty list is
  // saved, replacing any earlier one.
  if (const Json* screens = member(*doc, "screens")) {
    if (auto st = fromJson(*screens, list); !st) return std::unexpected(st.error());
  }
  if (auto st = writeSaved(list); !st) return std::unexpected(st.error());
  return Json{{"ok", true}};
}

}  // namespace gb
