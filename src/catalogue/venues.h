// The venue list that the maker's service publishes: the cached copy in
// "venues-feed.txt" (the default catalogue once one has been received) and
// the merge of a new list into the user's saved screens.
//
// The cache holds the signed envelope exactly as received and is verified
// again at every read, so a file edited by hand is simply not used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/screen.h"
#include "service/envelope.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// The payload of a venue list envelope (tag "QXV1"): {"r", "d", "s"}.
struct VenuesDoc {
  int Rev = 0;                    // "r": revision of the list
  int64_t Date = 0;               // "d": publication time, seconds since 1970-01-01 UTC
  std::vector<Screen> Screens{};  // "s": the whole catalogue, in display order
};

// Lenient reading as for every record: keys without regard to case, unknown
// keys ignored; a payload that is not an object, or a member of the wrong
// type, is an error.
Status fromJson(const Json& j, VenuesDoc& out);

// Points "venues-feed.txt" at another folder (tests); an empty path restores
// the configuration folder. Thread-safe.
void setVenuesDir(std::filesystem::path dir);

// The path of "venues-feed.txt", or the error of naming the configuration
// folder.
Result<std::filesystem::path> venuesPath();

// The cached venue list when the file exists, verifies with `publicKey` and
// lists at least one screen; nothing otherwise (no key, no file, a bad
// signature, bad JSON). Nothing is logged. Its `Rev` is what the feed reports
// to the service (0 when there is none).
std::optional<VenuesDoc> cachedVenues(std::string_view publicKey = kBuiltinPublicKey);

// Only the screens of `cachedVenues`: the default list for /api/screens.
std::optional<std::vector<Screen>> cachedVenueScreens(std::string_view publicKey = kBuiltinPublicKey);

// The identity of a screen: league, venue and screen name, each trimmed of
// white space, joined by "|" and lower-cased ("afl|optus stadium|field").
std::string screenKey(const Screen& s);

// What a merge changed for this computer.
struct MergeResult {
  std::vector<std::string> added{};  // places that gained screens, each once, "X Oval (AFL)"
  int updated = 0;                   // user's screens whose spec changed
  int removed = 0;                   // user's screens withdrawn from the catalogue

  // One sentence ("Added X Oval (AFL); updated 1 screen."), or empty when
  // nothing changed.
  std::string String() const;
};

struct Merged {
  std::vector<Screen> screens;
  MergeResult result;
};

// Merges the new catalogue `next` into the user's list `user`, knowing the
// catalogue `previous` the user's list was based on. The user's ticks, own
// screens, deletions and custom-size slots survive; specs of catalogue
// screens are taken from `next`; screens dropped from the catalogue go;
// screens new to it are inserted unticked beside their venue or league.
Merged mergeScreens(const std::vector<Screen>& user, const std::vector<Screen>& previous,
                    const std::vector<Screen>& next);

// What applying a venue list changed, for the feed state.
struct VenuesApplied {
  int Rev = 0;            // the list's revision
  std::string Summary{};  // MergeResult::String(); empty when nothing changed
  std::string Note{};     // "Venue list updated: ..." when Summary is not empty
};

// Verifies and applies a venue list envelope: merges it into the saved list
// (when there is one) and caches it as the new default catalogue, then logs
// the summary ("Venue list version 7 from 5 Mar 2026: ...") and calls
// `noteApplied` so the caller can update the feed state. Holds screensMu from
// reading the saved list to the end; `noteApplied` runs under it, so it may
// take the feed lock but nothing that comes before screensMu.
//
// Errors: the envelope's own ("not recognised", "not genuine", ...); "empty
// venue list" for a payload that is no venue list or lists no screens; the
// error of writing the saved list (the cache is then left as it was, so the
// list is applied again at the next check); the error of writing the cache.
Status applyVenues(std::string_view envelope,
                   const std::function<void(const VenuesApplied&)>& noteApplied = {},
                   std::string_view publicKey = kBuiltinPublicKey);

}  // namespace gb
