// The user's own screen list, kept in screens.json in the configuration
// folder, and the operations behind /api/screens and /api/screens/save.
//
// Nothing of the saved list is cached in memory: every call reads or writes
// the file afresh.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "catalogue/screen.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// Serialises every read, write and merge of screens.json, so that a save from
// the page and a venue-list merge never interleave. Taken before the feed lock.
extern std::mutex screensMu;

// Points screens.json at another folder (tests); an empty path restores the
// configuration folder. Thread-safe.
void setScreensDir(std::filesystem::path dir);

// The path of screens.json, or the error of naming the configuration folder.
Result<std::filesystem::path> screensFile();

// The saved list, which may be empty; nothing when the file is missing or
// has no "screens" member or a null one. A file that is not a screen list
// (cut short, malformed, a field of the wrong type) gives nothing too, but is
// first kept aside as "screens.json.bad" (or .bad2, ...; never overwritten)
// with a warning in the log, and the next /api/screens reply names it once.
// REQUIRES: screensMu held.
std::optional<std::vector<Screen>> readSavedScreens();

// Writes {"screens": list} with two blanks of indentation through a ".tmp"
// file renamed over screens.json, creating the folder (755) where missing.
// On failure the previous screens.json is left as it was.
// REQUIRES: screensMu held.
Status writeSavedScreens(const std::vector<Screen>& list);

// /api/screens: {"screens", "defaults", "saved"}. The defaults are
// `cachedVenues` when given (the service's venue list), else the built-in
// catalogue; "screens" is the saved list when there is one, else the defaults;
// "keptAside" names an unreadable screens.json moved aside since the last reply.
// Takes screensMu itself.
Result<Json> getScreens(const std::optional<std::vector<Screen>>& cachedVenues = std::nullopt);

// /api/screens/save: decodes {"screens": [...]} (other members ignored) and
// stores the list exactly as sent; replies {"ok": true}. A body that does not
// decode writes nothing. Takes screensMu itself.
Result<Json> saveScreens(std::string_view body);

}  // namespace gb
