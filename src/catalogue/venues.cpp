#include "catalogue/venues.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/builtin.h"
#include "catalogue/saved.h"
#include "log/log.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "util/files.h"
#include "util/text.h"

namespace gb {

namespace {

bool isSlot(const Screen& s) { return s.Slot >= 1; }

// The delivery spec of a screen: everything a venue list may correct, but
// not its names (a change of letter case or blanks there is no update) nor
// the user's tick.
bool specDiffers(const Screen& a, const Screen& b) {
  return a.W != b.W || a.H != b.H || a.FPS != b.FPS || a.Len != b.Len || a.File != b.File || a.TC != b.TC ||
         a.Content != b.Content || a.Name != b.Name;
}

// Where a screen new to the catalogue goes in `list`: after the last screen of
// its venue, else after the last of its league, else at the end. Custom-size
// slots are never anchors.
size_t insertionPoint(const std::vector<Screen>& list, const Screen& n) {
  std::optional<size_t> sameVenue, sameLeague;
  for (size_t i = 0; i < list.size(); ++i) {
    const Screen& r = list[i];
    if (isSlot(r) || !equalFold(r.League, n.League)) continue;
    sameLeague = i;
    if (equalFold(r.Venue, n.Venue)) sameVenue = i;
  }
  if (sameVenue) return *sameVenue + 1;
  if (sameLeague) return *sameLeague + 1;
  return list.size();
}

std::string placeName(const Screen& n) {
  std::string name = n.Venue.empty() ? n.Screen : n.Venue;
  if (!n.League.empty()) name += " (" + n.League + ")";
  return name;
}

// "5 Mar 2026" in local time.
std::string listDate(int64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A date beyond what the C library can represent still gets a line.
  if (!platform::localTime(t, tm)) return fmt::format("{} s", seconds);
  // The year may be the largest an int holds: add in 64 bits.
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], int64_t{tm.tm_year} + 1900);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Status fromJson(const Json& j, VenuesDoc& out) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a venue list", j.type_name());
  if (auto st = readField(j, "r", out.Rev); !st) return st;
  if (auto st = readField(j, "d", out.Date); !st) return st;
  if (const Json* s = member(j, "s")) return fromJson(*s, out.Screens);
  return {};
}

std::optional<VenuesDoc> ScreenStore::cachedVenues(std::string_view publicKey) const {
  if (publicKey.empty()) return std::nullopt;
  auto path = venuesPath();
  if (!path) return std::nullopt;
  auto text = readFile(*path);
  if (!text) return std::nullopt;
  auto payload = verifySigned(kVenueListTag, *text, publicKey);
  if (!payload) return std::nullopt;
  auto json = parseJson(*payload);
  if (!json) return std::nullopt;
  VenuesDoc doc;
  if (!fromJson(*json, doc) || doc.Screens.empty()) return std::nullopt;
  return doc;
}

std::optional<std::vector<Screen>> ScreenStore::cachedVenueScreens(std::string_view publicKey) const {
  auto doc = cachedVenues(publicKey);
  if (!doc) return std::nullopt;
  return std::move(doc->Screens);
}

std::string screenKey(const Screen& s) {
  std::string key;
  key.append(trimSpace(s.League))
      .append("|")
      .append(trimSpace(s.Venue))
      .append("|")
      .append(trimSpace(s.Screen));
  return toLower(key);
}

std::string MergeResult::String() const {
  std::vector<std::string> parts;
  if (!added.empty()) {
    std::string p = "added " + added[0];
    if (added.size() == 2) {
      p += " and " + added[1];
    } else if (added.size() > 2) {
      p += fmt::format(", {} and {} more", added[1], added.size() - 2);
    }
    parts.push_back(std::move(p));
  }
  if (updated >= 1) parts.push_back(fmt::format("updated {} screen{}", updated, updated == 1 ? "" : "s"));
  if (removed >= 1) parts.push_back(fmt::format("removed {} screen{}", removed, removed == 1 ? "" : "s"));
  if (parts.empty()) return {};
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return upperFirst(std::move(out)) + ".";
}

Merged mergeScreens(const std::vector<Screen>& user, const std::vector<Screen>& previous,
                    const std::vector<Screen>& next) {
  std::unordered_set<std::string> prev;
  for (const Screen& p : previous) prev.insert(screenKey(p));
  std::unordered_map<std::string, const Screen*> byKey;
  for (const Screen& n : next) byKey[screenKey(n)] = &n;  // a repeated key: the later record wins

  Merged m;
  std::unordered_set<std::string> placed;
  for (const Screen& u : user) {
    if (isSlot(u)) {
      m.screens.push_back(u);
      continue;
    }
    std::string k = screenKey(u);
    if (placed.contains(k)) {
      // A second record of a screen already placed is the user's own copy.
      m.screens.push_back(u);
      continue;
    }
    if (auto it = byKey.find(k); it != byKey.end()) {
      Screen s = *it->second;
      s.On = u.On;
      if (specDiffers(u, s)) ++m.result.updated;
      m.screens.push_back(std::move(s));
    } else if (prev.contains(k)) {
      ++m.result.removed;
      continue;
    } else {
      m.screens.push_back(u);
    }
    placed.insert(std::move(k));
  }

  for (const Screen& n : next) {
    std::string k = screenKey(n);
    // Skips screens the user has, and screens of the previous catalogue that
    // the user deleted.
    if (placed.contains(k) || prev.contains(k)) continue;
    Screen s = n;
    s.On = false;
    m.screens.insert(m.screens.begin() + static_cast<std::ptrdiff_t>(insertionPoint(m.screens, s)), s);
    placed.insert(std::move(k));
    std::string place = placeName(n);
    if (std::find(m.result.added.begin(), m.result.added.end(), place) == m.result.added.end()) {
      m.result.added.push_back(std::move(place));
    }
  }
  return m;
}

Status ScreenStore::applyVenues(std::string_view envelope,
                                const std::function<void(const VenuesApplied&)>& noteApplied,
                                std::string_view publicKey) {
  auto payload = verifySigned(kVenueListTag, envelope, publicKey);
  if (!payload) return std::unexpected(payload.error());
  VenuesDoc doc;
  auto json = parseJson(*payload);
  if (!json || !fromJson(*json, doc) || doc.Screens.empty())
    return fail(ErrorKind::Invalid, "empty venue list");

  MutexLock lock(mu_);
  // The previous catalogue is read under the lock, so that two lists applied
  // at once each merge against the one applied before them.
  auto cached = cachedVenueScreens(publicKey);
  const std::vector<Screen>& previous = cached ? *cached : builtinScreens();

  Merged merged;
  if (auto saved = readLocked()) {
    merged = mergeScreens(*saved, previous, doc.Screens);
    if (auto st = writeLocked(merged.screens); !st) return st;
  } else {
    // Without a saved list the user's list follows the defaults; the merge
    // only tells what changed.
    merged = mergeScreens(previous, previous, doc.Screens);
  }

  auto path = venuesPath();
  if (!path) return std::unexpected(path.error());
  if (auto st = makeDirs(path->parent_path()); !st) return st;
  if (auto st = writeFileAtomic(*path, envelope); !st) return st;

  VenuesApplied applied{.Rev = doc.Rev, .Summary = merged.result.String(), .Note = {}};
  logf("ok", "Venue list version {} from {}: {}", doc.Rev, listDate(doc.Date),
       applied.Summary.empty() ? std::string("no changes for this computer.") : applied.Summary);
  if (!applied.Summary.empty()) applied.Note = "Venue list updated: " + lowerFirst(applied.Summary);
  if (noteApplied) noteApplied(applied);
  return {};
}

}  // namespace gb
