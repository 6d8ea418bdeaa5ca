/*
 * Tests ScreenStore's handling of screens.json in a fresh folder for each test. getScreens answers
 * with the user's screens, the defaults and a saved flag; saveScreens checks a request body and
 * writes the list through screens.json.tmp; readSaved decides whether the file holds a usable
 * list. A file that cannot be read is moved aside to a numbered .bad name, reported once through
 * the reply's keptAside key and logged as a warning. The fixture creates the store in SetUp and
 * also gives raw access to the file, so tests can plant or inspect bytes without going through the
 * store.
 */
#include "catalogue/saved.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalogue/builtin.h"
#include "common/clips.h"
#include "log/log.h"
#include "util/files.h"

namespace gb {

static void PrintTo(const Screen& s, std::ostream* os) { *os << toJson(s).dump(); }

namespace {

namespace fs = std::filesystem;

class SavedScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is derived from the running test's name, so tests do not share files.
    dir_ = test::tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Held in an optional so the store can be built only after dir_ is known.
    store_.emplace(dir_);
  }
  ScreenStore& store() { return *store_; }

  fs::path file() const { return dir_ / "screens.json"; }
  // Binary mode writes the text byte for byte, with no line-ending translation.
  void writeRaw(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  // The "<missing>" marker tells an absent file apart from an empty one in comparisons.
  std::string readRaw() const { return readFile(file()).value_or("<missing>"); }

  // A failed reply is reported with its message, and an empty Json is returned so the caller's
  // checks still run and fail on the contents.
  Json screensReply() {
    auto reply = store().getScreens();
    EXPECT_TRUE(reply) << reply.error().message;
    return reply.value_or(Json());
  }

  fs::path dir_;
  std::optional<ScreenStore> store_;
};

TEST_F(SavedScreens, WithoutAFileTheBuiltInListIsBothScreensAndDefaults) {
  Json reply = screensReply();
  const Json builtin = toJson(builtinScreens());
  // The reply has exactly three keys, and screens must be the first.
  EXPECT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply.begin().key(), "screens");
  EXPECT_EQ(reply["screens"], builtin);
  EXPECT_EQ(reply["defaults"], builtin);
  EXPECT_EQ(reply["saved"], false);
  EXPECT_EQ(reply["screens"].size(), 99u);
}

TEST_F(SavedScreens, CachedVenuesReplaceTheBuiltInDefaults) {
  std::vector<Screen> cached{
      Screen{.League = "NRL", .Venue = "New Oval", .Screen = "Field", .W = 2000, .H = 96}};
  // A cached list passed in replaces the built-in defaults and, with no saved file, also serves as
  // the screens.
  auto reply = store().getScreens(cached);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["defaults"], toJson(cached));
  EXPECT_EQ((*reply)["screens"], toJson(cached));
}

TEST_F(SavedScreens, SavedListRoundTrips) {
  // The body carries an unknown top-level key, which is dropped, and a record with no league that
  // uses tc and slot.
  const std::string body =
      R"({"ignored":1,"screens":[)"
      R"({"league":"AFL","venue":"MCG","screen":"Parapet 1","w":2400,"h":90,"fps":30,"len":30,"file":"mov","on":true},)"
      R"({"venue":"","screen":"Custom","w":1000,"h":64,"tc":true,"on":true,"slot":2}]})";
  auto saved = store().saveScreens(body);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->dump(), R"({"ok":true})");

  Json reply = screensReply();
  EXPECT_EQ(reply["saved"], true);
  // The reply's screens must equal the body's exactly, so toJson writes back the same keys for
  // these records.
  EXPECT_EQ(reply["screens"], Json::parse(body)["screens"]);
  EXPECT_EQ(reply["defaults"], toJson(builtinScreens()));

  // Two blanks per level, nothing before the object.
  std::string text = readRaw();
  // rfind with position 0 is a starts-with check: the file opens directly with "{" and indents two
  // blanks per level, unlike venuesJsonText's one.
  EXPECT_EQ(text.rfind("{\n  \"screens\": [\n    {\n      \"league\": \"AFL\",", 0), 0u) << text;
  // No temporary file is left behind after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "screens.json.tmp"));
}

TEST_F(SavedScreens, EmptyListStaysAnEmptySavedList) {
  // All three bodies are stored as an explicit empty list and count as saved, while the same texts
  // read from a file count as no list (next test).
  for (const char* body : {R"({"screens": []})", "{}", R"({"screens": null})"}) {
    ASSERT_TRUE(store().saveScreens(body)) << body;
    EXPECT_EQ(Json::parse(readRaw()), Json::parse(R"({"screens": []})")) << body;
    Json reply = screensReply();
    EXPECT_EQ(reply["saved"], true) << body;
    EXPECT_EQ(reply["screens"], Json::array()) << body;
  }
}

TEST_F(SavedScreens, FilesWithoutAUsableListCountAsNone) {
  // Every one of these makes readSaved return nothing, and the reply falls back to the 99 built-in
  // screens with saved false.
  const char* files[] = {R"({"screens": null})",
                         "{}",
                         "null",
                         "{\"screens\": [",
                         "[]",
                         R"({"screens": 5})",
                         R"({"screens": [{"w": "wide"}]})",
                         ""};
  for (const char* text : files) {
    writeRaw(text);
    EXPECT_FALSE(store().readSaved().has_value()) << text;
    Json reply = screensReply();
    EXPECT_EQ(reply["saved"], false) << text;
    EXPECT_EQ(reply["screens"].size(), 99u) << text;
  }
}

// An unreadable screens.json used to count as "not saved", so the page showed
// the defaults and its next change saved over the user's list.
TEST_F(SavedScreens, UnreadableFileIsKeptAsideAndReportedOnce) {
  const std::string good = R"({"screens": [{"venue": "Oval", "screen": "Fascia", "w": 1000, "h": 40}]})";
  const std::string corrupt[] = {
      good.substr(0, good.size() - 9),                                         // cut short
      R"({"screens": [{"venue": "Oval", "screen": "Fascia", "w": 1000,}]})",   // a trailing comma
      R"({"screens": [{"venue": "Oval", "screen": "Fascia", "w": "1000"}]})",  // a wrong type
      "[]",
  };
  // n counts the corrupt files, which predicts their kept-aside names.
  int n = 0;
  for (const std::string& text : corrupt) {
    ++n;
    writeRaw(text);
    // Marks the log's end so only lines written by this getScreens call are searched.
    int64_t before = activityLog().since(0).last;
    Json reply = screensReply();
    // Round 1 uses screens.json.bad, and round 3 uses screens.json.bad3, because earlier .bad
    // files are still present.
    const fs::path bad =
        dir_ / (n == 1 ? std::string("screens.json.bad") : "screens.json.bad" + std::to_string(n));
    EXPECT_EQ(reply["saved"], false) << text;
    EXPECT_EQ(reply["keptAside"], bad.string()) << text;
    // Kept byte for byte, never over an earlier one.
    EXPECT_EQ(readFile(bad).value_or("<missing>"), text);
    // The unreadable file is moved away, not copied, so the next call finds no file.
    EXPECT_FALSE(fs::exists(file()));
    bool warned = false;
    // The warning must name the original path, give a reason in parentheses and end with the new
    // name.
    for (const LogLine& l : activityLog().since(before).lines)
      warned |= l.kind == "warn" &&
                l.text.starts_with("Couldn't read the saved screen list " + file().string() + " (") &&
                l.text.ends_with("; kept it as " + bad.string());
    EXPECT_TRUE(warned) << text;
    // The file is gone after the first reply, so a second reply carries no keptAside.
    EXPECT_FALSE(screensReply().contains("keptAside")) << "reported twice: " << text;
  }
  // After four rounds the first kept copy still holds the first corrupt text, so later rounds took
  // new names.
  EXPECT_EQ(readFile(dir_ / "screens.json.bad").value_or(""), corrupt[0]);
  // A list that is merely empty or absent is not unreadable.
  for (const char* text : {R"({"screens": null})", "{}", "null"}) {
    writeRaw(text);
    EXPECT_FALSE(screensReply().contains("keptAside")) << text;
    EXPECT_EQ(readRaw(), text);
  }
}

TEST_F(SavedScreens, ReadsAnyLayoutAndLetterCase) {
  // Leading blanks, an unrelated nested object and capitalised keys (SCREENS, Venue) are all
  // accepted.
  writeRaw(
      R"(  {"other": {"x": 1}, "SCREENS":[{"Venue":"HBF Park","screen":"East ribbon","w":13408,"h":80}]})");
  auto list = store().readSaved();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list,
            (std::vector<Screen>{Screen{.Venue = "HBF Park", .Screen = "East ribbon", .W = 13408, .H = 80}}));
}

TEST_F(SavedScreens, BadBodyWritesNothing) {
  // A known valid file, so each rejected body can be shown to leave it unchanged.
  writeRaw(R"({"screens": []})");
  // Broken JSON, an array instead of an object, screens that is not an array, and a field of the
  // wrong type are each rejected without writing.
  const char* bodies[] = {"{\"screens\": [", "[]", R"({"screens": {"w": 1}})",
                          R"({"screens": [{"on": "yes"}]})"};
  for (const char* body : bodies) {
    EXPECT_FALSE(store().saveScreens(body)) << body;
    EXPECT_EQ(readRaw(), R"({"screens": []})") << body;
  }
}

TEST_F(SavedScreens, FailedWriteLeavesTheOldFileIntact) {
  ASSERT_TRUE(store().saveScreens(R"({"screens": [{"screen": "Old", "w": 100, "h": 20}]})"));
  const std::string before = readRaw();
  // A folder in the way of the temporary file makes the write fail, even for root.
  fs::create_directory(dir_ / "screens.json.tmp");
  auto result = store().saveScreens(R"({"screens": [{"screen": "New", "w": 200, "h": 40}]})");
  ASSERT_FALSE(result);
  // The error message names the temporary path.
  EXPECT_NE(result.error().message.find("screens.json.tmp"), std::string::npos) << result.error().message;
  EXPECT_EQ(readRaw(), before);
  // The store still reads the old list after the failed save.
  EXPECT_EQ(screensReply()["screens"][0]["screen"], "Old");
}

TEST_F(SavedScreens, CreatesMissingFolders) {
  const fs::path nested = dir_ / "a" / "b";
  // saveScreens creates both missing folder levels.
  ASSERT_TRUE(ScreenStore(nested).saveScreens(R"({"screens": []})"));
  EXPECT_TRUE(fs::exists(nested / "screens.json"));
#ifndef _WIN32  // folders have no permission bits on Windows
  // The umask can only be read by setting it, so it is put back at once. The new folder must get
  // 0755 without the masked bits, so a umask of 022 leaves 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(nested).permissions() & fs::perms::all), 0755 & ~mask);
#endif

  // A file where the folder should be is reported, not ignored.
  writeRaw("{}");
  // The folder's parent is a regular file, so creating the folder fails and the save reports an
  // error.
  EXPECT_FALSE(ScreenStore(dir_ / "screens.json" / "sub").saveScreens(R"({"screens": []})"));
}

}  // namespace
}  // namespace gb
