// Update offers against the stand-in service: what is taken, what is
// refused, and what the update folder and the feed state hold afterwards.
#include <zlib.h>

#include <future>
#include <thread>

#include "service/update_fixture.h"

namespace gb {
namespace {

using test::listDir;
using test::logMark;
using test::logSince;
using test::readText;
using test::someBytes;
using test::updateName;
using test::writeText;
namespace fs = std::filesystem;

// Gives the fixture the suite name Update; the tests reach its offer(), offerText(),
// updateFolder(), env() and root, and its feed, updater and service members, through this class.
class Update : public test::UpdateFixture {};

TEST(VerCmp, ComparesPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.5", "1.5.0", 0},   {"1.10.0", "1.9.9", 1},   {"1.5.0", "1.6.0", -1}, {"2", "1.99.99", 1},
      {"1.x.3", "1.0.3", 0}, {"1.5.0-beta", "1.5", 0}, {"", "0.0", 0},         {"1.5.1", "1.5.0.9", 1},
  };
  // The cases expect missing parts to count as 0, so "1.5" equals "1.5.0". They expect a
  // non-numeric part such as "x" to equal 0, and parts to compare as numbers, so 10 beats 9.
  for (const auto& c : cases) {
    EXPECT_EQ(verCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Each pair is also checked the other way round, which requires verCmp to give exactly the
    // negated result, so -1, 0 and 1 only.
    EXPECT_EQ(verCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST_F(Update, DownloadsChecksAndLeavesItPending) {
  // 3 << 20 is 3,145,728 bytes, which the log line below shows as 3.0 MB.
  std::string build = someBytes(3 << 20);
  offer("1.6.0", build);
  int64_t mark = logMark();
  ASSERT_TRUE(feed.checkFeed());

  // Exactly the record and the executable; the download itself is gone.
  EXPECT_EQ(listDir(updateFolder()), (std::vector<std::string>{updateName("1.6.0"), "pending.json"}));
  fs::path bin = updateFolder() / updateName("1.6.0");
  EXPECT_EQ(readText(bin), build);
  EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);
#ifndef _WIN32  // files have no permission bits for others on Windows
  // The umask can only be read by setting it, so it is set to 0 and put straight back. With a mask
  // of 022 the record must be 0644; with 077 it must be 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(updateFolder() / "pending.json").permissions() & fs::perms::all,
            fs::perms(0644 & ~mask));
#endif
  std::string record = readText(updateFolder() / "pending.json");
  // The record is written with a one-space indent, and "v" comes before "n".
  EXPECT_TRUE(record.starts_with("{\n \"v\": \"1.6.0\",\n \"n\": \"Faster previews\"")) << record;
  auto pending = updater.readPending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Bin, bin.string());
  EXPECT_EQ(pending->Date, 1772668800);

  FeedStatus s = feed.feedSnapshot();
  ASSERT_TRUE(s.Update);
  EXPECT_EQ(s.Update->V, "1.6.0");
  EXPECT_TRUE(s.UpdateReady);
  EXPECT_EQ(s.UpdatePct, 1);
  EXPECT_EQ(s.UpdateError, "");
  // The page never learns where the file lies.
  Json page = toJson(s);
  EXPECT_FALSE(page["update"].contains("bin")) << page.dump();
  EXPECT_EQ(page["update"]["v"], "1.6.0");

  // logMark was taken just before the check, so only lines from this download are counted.
  auto lines = logSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "step");
  EXPECT_EQ(lines[0].text, "Downloading Glimmerband 1.6.0 (3.0 MB)…");
  EXPECT_EQ(lines[1].kind, "ok");
  EXPECT_EQ(
      lines[1].text,
      "Glimmerband 1.6.0 is downloaded. It installs the next time Glimmerband starts, or click Restart at "
      "the top of the page.");

  // The same offer again is already there: nothing is downloaded twice.
  ASSERT_TRUE(feed.checkFeed());
  // The request count stays at 1 across both checks, so the second check found the executable
  // already in place and fetched nothing.
  EXPECT_EQ(service.fileRequests(), 1);
  EXPECT_TRUE(feed.feedSnapshot().UpdateReady);
}

TEST_F(Update, OffersThatAreNotForUsChangeNothing) {
  struct Case {
    std::string v, platform;
  } cases[] = {{"1.5.0", "linux-amd64"}, {"1.4.9", "linux-amd64"}, {"1.6.0", "windows-amd64"}};
  // Each case is the same version, an older one, or a build for another platform. None of them may
  // show an update, log anything or even create the update folder.
  for (const auto& c : cases) {
    offer(c.v, "build", c.platform);
    int64_t mark = logMark();
    ASSERT_TRUE(feed.checkFeed());
    FeedStatus s = feed.feedSnapshot();
    EXPECT_FALSE(s.Update) << c.v << " " << c.platform;
    EXPECT_EQ(s.UpdateError, "");
    EXPECT_TRUE(logSince(mark).empty());
    EXPECT_FALSE(fs::exists(updateFolder()));
  }
  // A version that would name a file outside the update folder.
  std::string sneaky =
      Json{{"v", "1.6.0/../../../bin/x"}, {"p", "linux-amd64"}, {"z", 5}, {"h", std::string(64, 'a')}}.dump();
  // The offer with a path-like version is accepted without error but ignored. No file request
  // reaches the service, so it is refused before any download.
  EXPECT_TRUE(updater.fetchUpdate(service.envelope("QXU1", sneaky)));
  EXPECT_FALSE(feed.feedSnapshot().Update);
  EXPECT_FALSE(fs::exists(updateFolder()));
  EXPECT_EQ(service.fileRequests(), 0);
}

TEST_F(Update, DownloadsThatDontMatchTheOfferAreDropped) {
  offer("1.6.0", someBytes(200000));
  const char* mismatch = "the downloaded update didn't match what the server signed, so it wasn't used";
  struct Case {
    const char* name;
    standin::Faults faults;
    std::string want;
  } cases[] = {
      {"upper-case digest", {.upperCaseDigest = true}, mismatch},
      {"one byte too many", {.extraBytes = "x"}, mismatch},
      {"error with a message",
       {.fileStatus = 404, .fileBody = R"({"Error": "no such build"})"},
       "couldn't download the update: no such build"},
      {"error without one",
       {.fileStatus = 502, .fileBody = "<html>bad gateway</html>"},
       "couldn't download the update: 502 Bad Gateway"},
      {"empty message",
       {.fileStatus = 500, .fileBody = R"({"error": ""})"},
       "couldn't download the update: 500 Internal Server Error"},
      {"cut off", {.cutAfter = 1000}, "the download was cut off. It will try again later"},
  };
  // All cases share one updater and one offer. Only the faults change, so every case starts from
  // whatever the previous one left.
  for (auto& c : cases) {
    service.setFaults(c.faults);
    auto st = updater.fetchUpdate(offerText());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
    EXPECT_FALSE(updater.readPending()) << c.name;
    auto left = listDir(updateFolder());
    // Only a digest mismatch must leave the folder empty. A cut-off download may leave download.gz
    // behind, as the next test shows.
    if (c.want == mismatch) {
      EXPECT_TRUE(left.empty()) << c.name;
    }
  }

  // Through the feed check the error reaches the page, first letter raised.
  service.setFaults({.extraBytes = "x"});
  int64_t mark = logMark();
  ASSERT_TRUE(feed.checkFeed());
  FeedStatus s = feed.feedSnapshot();
  // The feed raises the first letter of the updater's message. CheckError stays empty because the
  // feed check itself succeeded.
  EXPECT_EQ(s.UpdateError, "The downloaded update didn't match what the server signed, so it wasn't used");
  EXPECT_FALSE(s.UpdateReady);
  EXPECT_EQ(s.CheckError, "");
  auto lines = logSince(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, "warn");
  // The log keeps the lower-case message behind an "Update: " prefix.
  EXPECT_EQ(lines.back().text, std::string("Update: ") + mismatch);
}

TEST_F(Update, AFailedDownloadIsFollowedByACleanAttempt) {
  std::string build = someBytes(300000);
  offer("1.6.0", build);
  service.setFaults({.cutAfter = 5000});
  EXPECT_EQ(updater.fetchUpdate(offerText()).error().message,
            "the download was cut off. It will try again later");
  // The partial download is kept after a cut-off. The stray file written next shows that the
  // following attempt clears the folder, leaving just the executable and the record.
  EXPECT_EQ(listDir(updateFolder()), std::vector<std::string>{"download.gz"});
  writeText(updateFolder() / "stray", "left by someone");

  service.setFaults({});
  ASSERT_TRUE(updater.fetchUpdate(offerText()));
  EXPECT_EQ(listDir(updateFolder()), (std::vector<std::string>{updateName("1.6.0"), "pending.json"}));
  EXPECT_EQ(readText(updateFolder() / updateName("1.6.0")), build);
}

TEST_F(Update, ASecondCheckDuringADownloadReturnsAtOnce) {
  offer("1.6.0", someBytes(100000));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds the first download's file request until release is set. The loop below waits
  // until that request has reached the service.
  service.setFaults({.beforeFile = [released] { released.wait(); }});
  std::string text = offerText();
  // text is captured by reference. It stays alive because first.get() is called before the test
  // returns.
  auto first = std::async(std::launch::async, [&] { return updater.fetchUpdate(text); });
  while (service.fileRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // While the first fetch is still blocked, a second one returns success at once. The count stays
  // at 1 and the first future is still not ready.
  EXPECT_TRUE(updater.fetchUpdate(text));
  EXPECT_EQ(service.fileRequests(), 1);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Release must come before first.get(), or the test would wait on the held request for ever.
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(updater.readPending());
}

TEST_F(Update, AFolderThatCantBeWrittenIsReportedOnTheFeed) {
  fs::path locked = test::unwritableDir(root);
  // A separate updater points at a folder that cannot be written, and the feed's update handler is
  // redirected to it.
  Updater stuck(feed, env(locked / "Glimmerband"));
  feed.setUpdateHandler([&](std::string_view offer) { return stuck.fetchUpdate(offer); });
  offer("1.6.0", "build");
  ASSERT_TRUE(feed.checkFeed());
  FeedStatus s = feed.feedSnapshot();
  EXPECT_EQ(s.UpdateError,
            "Glimmerband can't update itself in " + locked.string() +
                ". Move the Glimmerband folder to " + platform::updatableFolderName() +
                " to get updates automatically");
  ASSERT_TRUE(s.Update);  // the page shows which version can't install here
  EXPECT_EQ(s.Update->V, "1.6.0");
  EXPECT_FALSE(s.UpdateReady);
  // No file request was made, so the folder is refused before anything is downloaded.
  EXPECT_EQ(service.fileRequests(), 0);
}

TEST_F(Update, OffersThatArentGenuineOrCantBeFetched) {
  offer("1.6.0", "build");
  standin::Service other(root / "service");
  std::string text = other.envelope("QXU1", R"({"v": "1.6.0", "p": "linux-amd64", "z": 5, "h": ""})");
  EXPECT_EQ(updater.fetchUpdate(text).error().message, "the update offer was not genuine");
  // The same service with a different first argument to envelope is expected to be reported as not
  // recognised.
  EXPECT_EQ(updater.fetchUpdate(service.envelope("QXV1", "{}")).error().message,
            "the update offer was not recognised");

  // Signed, but nobody answers the download.
  std::string good = offerText();
  // The offer text is built before the service stops, so only the download fails.
  service.stop();
  EXPECT_EQ(updater.fetchUpdate(good).error().message,
            "couldn't download the update. It will try again later");
}

// A record counts only with both "v" and "bin" and an existing file at bin. clearPending removes
// the whole update folder, not just the record.
TEST_F(Update, PendingRecordNeedsItsExecutable) {
  fs::path dir = updateFolder();
  struct Case {
    const char* name;
    std::string record;
    bool valid;
  } cases[] = {
      {"valid", Json{{"v", "1.6.0"}, {"bin", (dir / "bin").string()}}.dump(1), true},
      {"executable missing", Json{{"v", "1.6.0"}, {"bin", (dir / "gone").string()}}.dump(1), false},
      {"no version", Json{{"bin", (dir / "bin").string()}}.dump(1), false},
      {"no bin", Json{{"v", "1.6.0"}}.dump(1), false},
      {"not JSON", "{\"v\": ", false},
  };
  writeText(dir / "bin", "x");
  for (const auto& c : cases) {
    writeText(dir / "pending.json", c.record);
    EXPECT_EQ(updater.readPending().has_value(), c.valid) << c.name;
  }
  updater.clearPending();
  EXPECT_FALSE(fs::exists(dir));
}

std::string gz(std::string_view data) {
  // compressBound sizes zlib output. The extra 64 bytes leave room for the larger gzip header and
  // trailer, so one Z_FINISH call can finish in one pass.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z_stream z{};
  // windowBits 31 is 15 plus 16, which tells zlib to write a gzip wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer is cut down to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GunzipTo, UnpacksWholeFilesOnly) {
  fs::path dir = test::tempDir("gunzip");
  std::string data = someBytes(4000);
  std::string packed = gz(data);
  struct Case {
    const char* name;
    std::string source;
    int64_t cap;
    std::string wantError;  // prefix; empty for success
  } cases[] = {
      {"whole", packed, 4000, ""},
      {"not gzip", data, 4000, "gzip: invalid header"},
      {"cut short", packed.substr(0, packed.size() / 2), 4000, "gzip: "},
      // Beyond the cap the executable would be cut: it must not be used.
      {"over the cap", packed, 3999, "gzip: the unpacked file is larger than"},
  };
  for (const auto& c : cases) {
    writeText(dir / "in.gz", c.source);
    // The output is removed first, so the check that a failed case leaves no output cannot be
    // fooled by an earlier case.
    fs::remove(dir / "out");
    auto st = gunzipTo(dir / "in.gz", dir / "out", c.cap);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message;
      EXPECT_EQ(readText(dir / "out"), data);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().message.starts_with(c.wantError)) << c.name << ": " << st.error().message;
      EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
    }
    // No out.part may remain in any case, whether it succeeded or failed.
    EXPECT_FALSE(fs::exists(dir / "out.part")) << c.name;
  }
}

}  // namespace
}  // namespace gb
