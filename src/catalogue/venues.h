// The venue list that the maker's service publishes: the cached copy in
// "venues-feed.txt" (the default catalogue once one has been received; read
// and written by the ScreenStore) and the merge of a new list into the
// user's saved screens.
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
#include "util/envelope.h"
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

}  // namespace gb
