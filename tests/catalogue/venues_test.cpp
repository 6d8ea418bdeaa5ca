/*
 * Tests the signed venue feed. screenKey matches records, mergeScreens folds a new catalogue into
 * the user's list against the previous catalogue, and MergeResult summarises the change in one
 * sentence. ScreenStore::applyVenues checks an envelope against a public key, merges the list into
 * screens.json, caches the envelope as venues-feed.txt, and reports through a callback and the
 * activity log. The helpers sc, on, width and slot return edited copies, so each case reads as
 * small changes to a few shared records. The VenueFeed fixture signs payloads with a TestSigner,
 * passes its public key to applyVenues and cachedVenues, and records the callback results and new
 * log lines of each call.
 */
#include "catalogue/venues.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "catalogue/builtin.h"
#include "catalogue/saved.h"
#include "common/clips.h"
#include "common/signer.h"
#include "log/log.h"
#include "util/files.h"

namespace gb {

static void PrintTo(const Screen& s, std::ostream* os) { *os << toJson(s).dump(); }

namespace {

namespace fs = std::filesystem;

using test::TestSigner;

// 5 March 2026, 12:00 UTC: the same calendar day in every time zone from
// UTC-12 to UTC+11.
constexpr int64_t k5Mar2026 = 1772712000;

// H, FPS and Len are fixed, so records differ only in their names and width.
Screen sc(const char* league, const char* venue, const char* screen, int w) {
  return Screen{.League = league, .Venue = venue, .Screen = screen, .W = w, .H = 90, .FPS = 25, .Len = 30};
}
// Each helper takes its Screen by value and returns the edited copy, so they nest, as in
// on(slot(x, 1)).
Screen on(Screen s) {
  s.On = true;
  return s;
}
Screen width(Screen s, int w) {
  s.W = w;
  return s;
}
Screen slot(Screen s, int n) {
  s.Slot = n;
  return s;
}

const Screen a1 = sc("AFL", "Oval A", "Field", 2000);
const Screen a2 = sc("AFL", "Oval A", "Parapet", 1500);
const Screen b1 = sc("AFL", "Oval B", "Field", 2100);
const Screen n1 = sc("NRL", "Park C", "Field", 1920);
// No names, ticked and in slot 1: a user's own slotted screen.
const Screen custom = on(slot(sc("", "", "", 1408), 1));

using List = std::vector<Screen>;

TEST(ScreenKey, IgnoresCaseAndSurroundingBlanks) {
  struct Case {
    Screen s;
    std::string want;
  };
  // The key is the trimmed, lower-cased league, venue and screen joined by "|". Tabs, newlines and
  // outer blanks go, the double blank inside "HBF  Park" stays, and empty parts leave bare
  // separators.
  const Case cases[] = {
      {sc(" afl", "Optus Stadium ", "FIELD", 1), "afl|optus stadium|field"},
      {sc("AFL", "Optus Stadium", "Field", 2), "afl|optus stadium|field"},
      {sc("\tNRL\n", " HBF  Park ", " Parapet 1", 3), "nrl|hbf  park|parapet 1"},
      {sc("", "", "Fan cam bar", 4), "||fan cam bar"},
      {sc("", "", "", 5), "||"},
  };
  for (const Case& c : cases) EXPECT_EQ(screenKey(c.s), c.want) << toJson(c.s).dump();
}

TEST(MergeResult, SummarisesInOneSentence) {
  struct Case {
    MergeResult r;
    std::string want;
  };
  // At most two added names are listed and the rest are counted: four names give "A (AFL), B (AFL)
  // and 2 more". Parts are joined by "; ", only the first is capitalised, and a count of 1 takes
  // the singular "screen".
  const Case cases[] = {
      {{}, ""},
      {{.added = {"A (AFL)"}}, "Added A (AFL)."},
      {{.added = {"A (AFL)", "Fan zone"}}, "Added A (AFL) and Fan zone."},
      {{.added = {"A (AFL)", "B (AFL)", "C (AFL)"}}, "Added A (AFL), B (AFL) and 1 more."},
      {{.added = {"A (AFL)", "B (AFL)", "C (AFL)", "D (AFL)"}}, "Added A (AFL), B (AFL) and 2 more."},
      {{.updated = 1}, "Updated 1 screen."},
      {{.updated = 3}, "Updated 3 screens."},
      {{.removed = 1}, "Removed 1 screen."},
      {{.added = {"X Oval (AFL)"}, .updated = 1}, "Added X Oval (AFL); updated 1 screen."},
      {{.added = {"X"}, .updated = 2, .removed = 2}, "Added X; updated 2 screens; removed 2 screens."},
      {{.updated = 1, .removed = 5}, "Updated 1 screen; removed 5 screens."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.String(), c.want);
}

TEST(MergeScreens, KeepsTheUsersChoicesAndFollowsTheCatalogue) {
  // These slotted records carry a1's and a2's names but must not be matched to them.
  const Screen slotA = slot(width(a1, 999), 2);  // a slot carrying a catalogue screen's names
  const Screen slotB = slot(width(a2, 888), 3);
  const Screen slotBesideB = slot(sc("AFL", "Oval B", "Spare", 640), 2);
  const Screen mine = on(sc("AFL", "Oval A", "My board", 3000));
  const Screen a3 = sc("AFL", "Oval A", "Roof", 1200);
  const Screen b2 = sc("AFL", "Oval B", "Parapet", 1300);
  const Screen c1 = sc("AFL", "Oval C", "Field", 1400);
  const Screen r1 = sc("Rugby", "Stadium R", "Field", 1800);
  const Screen fan = sc("", "Fan zone", "Bar", 1000);
  const Screen roof = sc("AFL", "", "Roof", 1100);
  auto venue = [](const char* v) { return sc("AFL", v, "Field", 2000); };
  // Differs from a1 only in case and blanks, so it matches a1's key.
  Screen sloppy = on(sc(" afl", "Oval A ", "FIELD", 2000));

  // user is the saved list, previous the catalogue it was last merged with, and next the new
  // catalogue.
  struct Case {
    const char* name;
    List user, previous, next, want;
    std::string summary;
  };
  // Example from the fifth case: a3 goes after a2, the last Oval A record, and b2 after b1. c1, a
  // new AFL venue, goes after b2, the last AFL catalogue record, so it lands before the slotted
  // record. r1, a new league, goes at the end without the tick it had in next. The summary names
  // venues, not screens: Oval A, Oval B, Oval C and Stadium R give "and 2 more".
  const Case cases[] = {
      {"nothing new", {on(a1), a2, b1, custom}, {a1, a2, b1}, {a1, a2, b1}, {on(a1), a2, b1, custom}, ""},
      {"ticks survive spec changes, both ways",
       {on(a1), a2, b1},
       {a1, a2, b1},
       {width(a1, 2222), on(width(a2, 1600)), b1},
       {on(width(a1, 2222)), width(a2, 1600), b1},
       "Updated 2 screens."},
      {"a deleted screen stays deleted, an own screen stays where it was",
       {a1, mine, b1},
       {a1, a2, b1},
       {a1, a2, b1},
       {a1, mine, b1},
       ""},
      {"withdrawn screens go", {a1, a2, b1, n1}, {a1, a2, b1, n1}, {a1, n1}, {a1, n1}, "Removed 2 screens."},
      {"new screens go beside their venue, then their league, then at the end",
       {a1, a2, b1, slotBesideB, n1, custom},
       {a1, a2, b1, n1},
       {a1, a2, a3, b1, b2, c1, n1, on(r1)},
       {a1, a2, a3, b1, b2, c1, slotBesideB, n1, custom, r1},
       "Added Oval A (AFL), Oval B (AFL) and 2 more."},
      {"four new venues",
       {a1},
       {a1},
       {a1, venue("A"), venue("B"), venue("C"), venue("D")},
       {a1, venue("A"), venue("B"), venue("C"), venue("D")},
       "Added A (AFL), B (AFL) and 2 more."},
      {"places without league or without venue",
       {a1, n1},
       {a1, n1},
       {a1, fan, roof, n1},
       {a1, roof, n1, fan},
       "Added Fan zone and Roof (AFL)."},
      {"everything at once",
       {a1, a2, b1},
       {a1, a2, b1},
       {width(a1, 1), c1},
       {width(a1, 1), c1},
       "Added Oval C (AFL); updated 1 screen; removed 2 screens."},
      {"names matched without case and blanks, taken over silently", {sloppy}, {a1}, {a1}, {on(a1)}, ""},
      {"slots are never matched, updated, removed or anchors",
       {slotA, slotB},
       {a1, a2},
       {width(a1, 2222), a3},
       {slotA, slotB, a3},
       "Added Oval A (AFL)."},
      {"a second copy of a catalogue screen is the user's own",
       {a1, on(width(a1, 5))},
       {a1},
       {width(a1, 2222)},
       {width(a1, 2222), on(width(a1, 5))},
       "Updated 1 screen."},
      {"a key repeated in the new list: the later record wins",
       {a1},
       {a1},
       {width(a1, 10), width(a1, 20)},
       {width(a1, 20)},
       "Updated 1 screen."},
      {"an empty saved list gains only new screens", {}, {a1, a2}, {a1, a2, b1}, {b1}, "Added Oval B (AFL)."},
  };
  for (const Case& c : cases) {
    // Each case checks both the merged list and its summary sentence.
    Merged m = mergeScreens(c.user, c.previous, c.next);
    EXPECT_EQ(m.screens, c.want) << c.name;
    EXPECT_EQ(m.result.String(), c.summary) << c.name;
  }
}

class VenueFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The store's folder does not exist yet, so applying a list must create it.
    store_.emplace(dir_ / "feed");
  }
  ScreenStore& store() const { return *store_; }

  // The payload holds r for the revision, d for the date in seconds and s for the screens, signed
  // under the venue list tag.
  std::string list(int rev, const List& screens, int64_t date = k5Mar2026) const {
    return signer_.envelope(kVenueListTag, Json{{"r", rev}, {"d", date}, {"s", toJson(screens)}}.dump());
  }

  // Applies `envelope`, collecting what it hands to the feed state and logs.
  Status apply(const std::string& envelope) {
    applied_.clear();
    logged_.clear();
    // Takes the log's current end, so only the lines this call adds are collected.
    const int64_t before = activityLog().since(INT64_MAX).last;
    Status st = store().applyVenues(
        envelope, [&](const VenuesApplied& a) { applied_.push_back(a); }, key_);
    for (const LogLine& l : activityLog().since(before).lines) logged_.push_back(l.kind + ": " + l.text);
    return st;
  }

  List saved() const { return store().readSaved().value_or(List{}); }
  void save(const List& l) const { ASSERT_TRUE(store().writeSaved(l)); }
  std::string raw(const fs::path& p) const { return readFile(p).value_or("<missing>"); }
  fs::path screensJson() const { return dir_ / "feed" / "screens.json"; }
  fs::path cacheFile() const { return dir_ / "feed" / "venues-feed.txt"; }

  TestSigner signer_;
  std::string key_ = signer_.publicKey();
  fs::path dir_;
  mutable std::optional<ScreenStore> store_;
  std::vector<VenuesApplied> applied_;
  std::vector<std::string> logged_;
};

TEST_F(VenueFeed, FirstListWithoutASavedListBecomesTheDefaults) {
  List next = builtinScreens();
  // Widening record 5 makes one update, and the two inserted X Oval screens count as one added
  // venue.
  next[5].W += 8;
  next.insert(next.begin() + 30, sc("AFL", "X Oval", "Field", 2000));
  next.insert(next.begin() + 31, sc("AFL", "X Oval", "Parapet", 1000));
  // The trailing line feed must survive into the cache file unchanged.
  const std::string envelope = list(7, next) + "\n";

  ASSERT_TRUE(apply(envelope));
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "ok: Venue list version 7 from 5 Mar 2026: Added X Oval (AFL); updated 1 screen."});
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].Rev, 7);
  EXPECT_EQ(applied_[0].Summary, "Added X Oval (AFL); updated 1 screen.");
  // The note adds a prefix and lower-cases the summary's first word.
  EXPECT_EQ(applied_[0].Note, "Venue list updated: added X Oval (AFL); updated 1 screen.");

  // The user's list follows the defaults: nothing is saved for them.
  EXPECT_FALSE(fs::exists(screensJson()));
  // The envelope is kept as received, in a folder made for it.
  EXPECT_EQ(raw(cacheFile()), envelope);
  // The owner must have read, write and search permission on the new folder.
  EXPECT_EQ(static_cast<int>(fs::status(cacheFile().parent_path()).permissions() & fs::perms::owner_all),
            static_cast<int>(fs::perms::owner_all));

  auto cached = store().cachedVenues(key_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Rev, 7);
  EXPECT_EQ(cached->Date, k5Mar2026);
  EXPECT_EQ(cached->Screens, next);

  // The cached list serves as both the defaults and the screens while nothing is saved.
  auto reply = store().getScreens(store().cachedVenueScreens(key_));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["defaults"], toJson(next));
  EXPECT_EQ((*reply)["screens"], toJson(next));
  EXPECT_EQ((*reply)["saved"], false);
}

TEST_F(VenueFeed, TheSameListAgainChangesNothingForThisComputer) {
  save({on(a1), custom});
  const std::string envelope = list(3, {a1, a2});
  ASSERT_TRUE(apply(envelope));
  // The first list has no cached predecessor; a1 is already the user's, so only the Oval A venue
  // of a2 is reported as added.
  EXPECT_EQ(applied_.at(0).Summary, "Added Oval A (AFL).");
  const std::string savedText = raw(screensJson());

  // This time the previous list is the cached identical one, so nothing changes and screens.json
  // keeps its bytes, though the callback still fires.
  ASSERT_TRUE(apply(envelope));
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "ok: Venue list version 3 from 5 Mar 2026: no changes for this computer."});
  ASSERT_EQ(applied_.size(), 1u);  // the feed still counts the list
  EXPECT_EQ(applied_[0].Rev, 3);
  EXPECT_EQ(applied_[0].Summary, "");
  EXPECT_EQ(applied_[0].Note, "");
  EXPECT_EQ(raw(screensJson()), savedText);
}

TEST_F(VenueFeed, SavedListIsMergedAgainstTheListBefore) {
  save({on(a1), custom});
  // With no cache the merge runs against the built-in list: a1 takes the new width and keeps its
  // tick, and a2 goes after a1, before custom.
  ASSERT_TRUE(apply(list(1, {width(a1, 2048), a2})));
  EXPECT_EQ(saved(), (List{on(width(a1, 2048)), a2, custom}));
  EXPECT_EQ(applied_.at(0).Summary, "Added Oval A (AFL); updated 1 screen.");

  // The user deletes the new screen; the next list still has it, and the
  // cached list (not the built-in one) tells that it was offered before.
  save({on(width(a1, 2048)), custom});
  // The date one day later is logged as 6 Mar.
  ASSERT_TRUE(apply(list(2, {width(a1, 2048), a2, b1}, k5Mar2026 + 86400)));
  // a2 was in the cached previous list, so the user's deletion holds; b1 is new and goes before
  // custom.
  EXPECT_EQ(saved(), (List{on(width(a1, 2048)), b1, custom}));
  EXPECT_EQ(logged_,
            std::vector<std::string>{"ok: Venue list version 2 from 6 Mar 2026: Added Oval B (AFL)."});
  EXPECT_EQ(store().cachedVenues(key_).value_or(VenuesDoc{}).Rev, 2);
}

#ifndef _WIN32  // Windows' C library names the years up to 3000 only
// A publication date in the last year the C library can name overflowed the
// year's int while the log line was written.
TEST_F(VenueFeed, DateInTheLastNamedYearIsLogged) {
  const int64_t july2147485547 = 67768036175822400;  // 1 Jul, 12:00 UTC
  ASSERT_TRUE(apply(list(1, {a1}, july2147485547)));
  ASSERT_EQ(logged_.size(), 1u);
  // The full year must be printed without overflow.
  EXPECT_TRUE(logged_[0].starts_with("ok: Venue list version 1 from 1 Jul 2147485547: ")) << logged_[0];
}
#endif

TEST_F(VenueFeed, BadListsChangeNothing) {
  save({on(a1)});
  const std::string good = list(1, {a1, a2});
  ASSERT_TRUE(apply(good));
  const std::string savedText = raw(screensJson());

  // A second signer with its own key, so its signatures must fail against key_.
  TestSigner other;
  auto signedPayload = [&](std::string_view payload) { return signer_.envelope(kVenueListTag, payload); };
  // A valid payload that adds b1, so any case wrongly accepted would change the saved file.
  const std::string withA3 = Json{{"r", 2}, {"d", 1}, {"s", toJson(List{a1, a2, b1})}}.dump();
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // "not recognised" covers a wrong tag or an envelope that cannot be split; "not genuine" covers
  // a signature that fails; "empty venue list" covers any payload without a usable, non-empty
  // screen list, including wrong field types.
  const Case cases[] = {
      {"update offer tag", signer_.envelope(kUpdateOfferTag, withA3), "not recognised"},
      {"cut short", good.substr(0, good.size() / 3), "not recognised"},
      {"signed by another key", other.envelope(kVenueListTag, withA3), "not genuine"},
      {"garbled signature", good.substr(0, good.size() - 4) + "!!!!", "not genuine"},
      {"truncated JSON", signedPayload(withA3.substr(0, withA3.size() - 2)), "empty venue list"},
      {"not JSON", signedPayload("venues"), "empty venue list"},
      {"an array", signedPayload(R"([{"screen":"Field","w":1,"h":1}])"), "empty venue list"},
      {"null", signedPayload("null"), "empty venue list"},
      {"no screens", signedPayload(R"({"r":2,"d":1,"s":[]})"), "empty venue list"},
      {"no list at all", signedPayload(R"({"r":2,"d":1})"), "empty venue list"},
      {"wrong type of revision", signedPayload(R"({"r":"2","s":[{"screen":"Field"}]})"), "empty venue list"},
      {"wrong type of screen", signedPayload(R"({"r":2,"s":[{"w":"wide"}]})"), "empty venue list"},
  };
  // Each rejection leaves both files, the callback and the log untouched.
  for (const Case& c : cases) {
    Status st = apply(c.text);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.error) << c.name;
    EXPECT_TRUE(applied_.empty()) << c.name;
    EXPECT_TRUE(logged_.empty()) << c.name;
    EXPECT_EQ(raw(screensJson()), savedText) << c.name;
    EXPECT_EQ(raw(cacheFile()), good) << c.name;
  }

  // A build without a key takes no list at all.
  Status st = store().applyVenues(good, {}, "");
  ASSERT_FALSE(st);
  // Only the word "damaged" in the message is checked.
  EXPECT_NE(st.error().message.find("damaged"), std::string::npos) << st.error().message;
}

TEST_F(VenueFeed, FailedSavedListWriteKeepsTheCachedList) {
  save({on(a1)});
  const std::string first = list(1, {a1});
  ASSERT_TRUE(apply(first));
  const std::string savedText = raw(screensJson());

  // A folder in the way of the temporary file makes the write fail, even for root.
  fs::create_directory(dir_ / "feed" / "screens.json.tmp");
  // The saved list's write fails, so the cache must stay at version 1 and nothing is reported.
  Status st = apply(list(2, {a1, b1}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("screens.json.tmp"), std::string::npos) << st.error().message;
  EXPECT_EQ(raw(screensJson()), savedText);
  EXPECT_EQ(raw(cacheFile()), first);
  EXPECT_TRUE(applied_.empty());
  EXPECT_TRUE(logged_.empty());
}

TEST_F(VenueFeed, FailedCacheWriteLeavesTheOldCacheIntact) {
  save({on(a1)});
  const std::string first = list(1, {a1});
  ASSERT_TRUE(apply(first));

  // Blocks only the cache's temporary file, so the saved list's write succeeds first.
  fs::create_directory(dir_ / "feed" / "venues-feed.txt.tmp");
  Status st = apply(list(2, {a1, b1}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("venues-feed.txt.tmp"), std::string::npos) << st.error().message;
  EXPECT_EQ(raw(cacheFile()), first);
  // The old cache file is still read as version 1.
  EXPECT_EQ(store().cachedVenues(key_).value_or(VenuesDoc{}).Rev, 1);
  // The saved list was merged before the cache was written.
  EXPECT_EQ(saved(), (List{on(a1), b1}));
  EXPECT_TRUE(applied_.empty());
  EXPECT_TRUE(logged_.empty());
}

TEST_F(VenueFeed, OnlyAGenuineCachedListIsUsed) {
  TestSigner other;
  const std::string good = list(4, {a1, b1});
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    std::string key;
    int wantRev;  // 0: no cached list
  };
  // A cache counts only when it is genuine for the given key, carries the venue list tag and holds
  // a non-empty list that parses. A trailing line feed is allowed, and an empty key rejects even a
  // genuine file.
  const Case cases[] = {
      {"genuine", good, key_, 4},
      {"genuine with a line feed", good + "\n", key_, 4},
      {"no file", std::nullopt, key_, 0},
      {"build without a key", good, "", 0},
      {"another key", good, other.publicKey(), 0},
      {"edited by hand", good.substr(0, 10) + "x" + good.substr(11), key_, 0},
      {"update offer", signer_.envelope(kUpdateOfferTag, Json{{"r", 4}, {"s", toJson(List{a1})}}.dump()),
       key_, 0},
      {"no screens", signer_.envelope(kVenueListTag, R"({"r":4,"d":1,"s":[]})"), key_, 0},
      {"bad JSON", signer_.envelope(kVenueListTag, R"({"r":4,"s":[)"), key_, 0},
      {"empty file", "", key_, 0},
  };
  for (const Case& c : cases) {
    // Each case starts with no feed folder at all.
    fs::remove_all(cacheFile().parent_path());
    if (c.file) {
      fs::create_directories(cacheFile().parent_path());
      std::ofstream(cacheFile(), std::ios::binary) << *c.file;
    }
    auto cached = store().cachedVenues(c.key);
    EXPECT_EQ(cached ? cached->Rev : 0, c.wantRev) << c.name;
    // cachedVenueScreens must give a list exactly when cachedVenues does.
    EXPECT_EQ(store().cachedVenueScreens(c.key).has_value(), c.wantRev != 0) << c.name;
  }
}

}  // namespace
}  // namespace gb
