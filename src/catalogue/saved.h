// The user's own screen list, kept in screens.json in the configuration
// folder, beside the cached venue list of the maker's service.
//
// Nothing of the saved list is cached in memory: every call reads or writes
// the file afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "catalogue/screen.h"
#include "catalogue/venues.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb {

// The user's screen list and the service's venue list cache, both kept in
// one folder; the operations behind /api/screens, /api/screens/save and a
// venue list from the feed. Its lock serialises every read, write and merge
// of the two files, so that a save from the page and a venue-list merge
// never interleave. Taken before the feed lock.
class ScreenStore {
 public:
  // `folder` holds screens.json and venues-feed.txt; empty names the
  // configuration folder.
  explicit ScreenStore(std::filesystem::path folder = {}) : folder_(std::move(folder)) {}

  // The path of screens.json / venues-feed.txt, or the error of naming the
  // configuration folder.
  Result<std::filesystem::path> screensFile() const;
  Result<std::filesystem::path> venuesPath() const;

  // The saved list, which may be empty; nothing when the file is missing or
  // has no "screens" member or a null one. A file that is not a screen list
  // (cut short, malformed, a field of the wrong type) gives nothing too, but
  // is first kept aside as "screens.json.bad" (or .bad2, ...; never
  // overwritten) with a warning in the log, and the next /api/screens reply
  // names it once.
  std::optional<std::vector<Screen>> readSaved() EXCLUDES(mu_);

  // Writes {"screens": list} with two blanks of indentation through a ".tmp"
  // file renamed over screens.json, creating the folder (755) where missing.
  // On failure the previous screens.json is left as it was.
  Status writeSaved(const std::vector<Screen>& list) EXCLUDES(mu_);

  // /api/screens: {"screens", "defaults", "saved"}. The defaults are
  // `cachedVenues` when given (the service's venue list), else the built-in
  // catalogue; "screens" is the saved list when there is one, else the
  // defaults; "keptAside" names an unreadable screens.json moved aside since
  // the last reply.
  Result<Json> getScreens(const std::optional<std::vector<Screen>>& cachedVenues = std::nullopt)
      EXCLUDES(mu_);

  // /api/screens/save: decodes {"screens": [...]} (other members ignored)
  // and stores the list exactly as sent; replies {"ok": true}. A body that
  // does not decode writes nothing.
  Result<Json> saveScreens(std::string_view body) EXCLUDES(mu_);

  // The cached venue list when the file exists, verifies with `publicKey`
  // and lists at least one screen; nothing otherwise (no key, no file, a bad
  // signature, bad JSON). Nothing is logged. Its `Rev` is what the feed
  // reports to the service (0 when there is none).
  std::optional<VenuesDoc> cachedVenues(std::string_view publicKey = kBuiltinPublicKey) const;
  // Only the screens of `cachedVenues`: the default list for /api/screens.
  std::optional<std::vector<Screen>> cachedVenueScreens(std::string_view publicKey = kBuiltinPublicKey) const;

  // Verifies and applies a venue list envelope: merges it into the saved
  // list (when there is one) and caches it as the new default catalogue,
  // then logs the summary ("Venue list version 7 from 5 Mar 2026: ...") and
  // calls `noteApplied` so the caller can update the feed state. Holds the
  // store's lock from reading the saved list to the end; `noteApplied` runs
  // under it, so it may take the feed lock but nothing that comes before
  // the store's.
  //
  // Errors: the envelope's own ("not recognised", "not genuine", ...);
  // "empty venue list" for a payload that is no venue list or lists no
  // screens; the error of writing the saved list (the cache is then left as
  // it was, so the list is applied again at the next check); the error of
  // writing the cache.
  Status applyVenues(std::string_view envelope,
                     const std::function<void(const VenuesApplied&)>& noteApplied = {},
                     std::string_view publicKey = kBuiltinPublicKey) EXCLUDES(mu_);

 private:
  Result<std::filesystem::path> file(const char* name) const;
  std::optional<std::vector<Screen>> readLocked() REQUIRES(mu_);
  Status writeLocked(const std::vector<Screen>& list) REQUIRES(mu_);

  const std::filesystem::path folder_;
  mutable Mutex mu_;
  // Where the last unreadable screens.json was put, until the page has been
  // told.
  std::string keptAsideNote_ GUARDED_BY(mu_);
};

}  // namespace gb
