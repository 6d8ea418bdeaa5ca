// Putting a pending update in place and starting it. The relaunched program
// is a probe that records what it inherited.
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <future>
#include <thread>

#include "app/app.h"
#include "common/local_api.h"
#include "common/net.h"
#include "platform/net.h"
#include "platform/system.h"
#include "service/update_fixture.h"
#include "util/text.h"

namespace gb {
namespace {

using test::listDir;
using test::logMark;
using test::logSince;
using test::readText;
using test::updateName;
using test::writeText;
namespace fs = std::filesystem;

fs::path probeProgram() {
  return fs::path(GB_BINARY).parent_path() / "tests" /
         (std::string("relaunch_probe") + platform::exeSuffix());
}

// The probe's record as key and value pairs, in order; empty until written.
std::vector<std::pair<std::string, std::string>> waitForRecord(const fs::path& p) {
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::vector<std::pair<std::string, std::string>> out;
  std::string text = readText(p);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    size_t eq = line.find('=');
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> valuesOf(const std::vector<std::pair<std::string, std::string>>& rec,
                                  const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : rec)
    if (k == key) out.push_back(v);
  return out;
}

class Install : public test::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    record = root / "probe-record";
    gb::platform::setEnv("PROBE_RECORD", record.string().c_str());
  }
  void TearDown() override { gb::platform::unsetEnv("PROBE_RECORD"); }

  // A pending update of version `v` whose executable is `content`.
  void pending(const std::string& v, const std::string& content) {
    fs::path bin = updateFolder() / updateName(v);
    writeText(bin, content);
    writeText(updateFolder() / "pending.json", toJson(UpdateInfo{.V = v, .Bin = bin.string()}).dump(1));
  }
  void pendingProbe(const std::string& v) {
    pending(v, "");
    // Removed first: the Windows C++ library's overwriting copy refuses an
    // existing file.
    fs::remove(updateFolder() / updateName(v));
    fs::copy_file(probeProgram(), updateFolder() / updateName(v));
  }

  fs::path record;
};

TEST_F(Install, SwapPutsTheNewExecutableInPlace) {
  writeText(root / "new", "new executable");
  ASSERT_TRUE(updater.swapIn(root / "new"));
  EXPECT_EQ(readText(exe), "new executable");
  EXPECT_EQ(readText(root / "app" / "Glimmerband.old"), "old executable");
#ifndef _WIN32  // Windows knows a program by its name, not a permission
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
  EXPECT_EQ(listDir(root / "app"), (std::vector<std::string>{"Glimmerband", "Glimmerband.old"}));
}

TEST_F(Install, AFailedSwapLeavesTheRunningExecutable) {
  writeText(root / "new", "new executable");
  auto failOn = [](int which) {
    return [which, n = 0](const fs::path& from, const fs::path& to) mutable -> Status {
      if (++n == which) return fail("rename {} {}: permission denied", from.string(), to.string());
      return renamePath(from, to);
    };
  };
  struct Case {
    const char* name;
    fs::path source;
    RenameFn rename;
    std::string wantPrefix;
  } cases[] = {
      {"new executable missing", root / "missing", renamePath, "open "},
      {"rename aside fails", root / "new", failOn(1), "couldn't move the old version aside: rename "},
      {"rename into place fails", root / "new", failOn(2), "couldn't put the new version in place: rename "},
  };
  for (const auto& c : cases) {
    auto st = updater.swapIn(c.source, c.rename);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message.starts_with(c.wantPrefix)) << c.name << ": " << st.error().message;
    EXPECT_EQ(readText(exe), "old executable") << c.name;
    EXPECT_FALSE(fs::exists(root / "app" / "Glimmerband.new")) << c.name;
  }
}

TEST_F(Install, PendingUpdatesThatAreNotNewerAreDroppedAtStart) {
  struct Case {
    std::string v;
  } cases[] = {{"1.5.0"}, {"1.4.2"}};
  for (const auto& c : cases) {
    pending(c.v, "some build");
    writeText(root / "app" / "Glimmerband.old", "replaced earlier");
    EXPECT_FALSE(updater.installPendingUpdate()) << c.v;
    EXPECT_FALSE(fs::exists(updateFolder())) << c.v;
    EXPECT_FALSE(fs::exists(root / "app" / "Glimmerband.old")) << c.v;
    EXPECT_EQ(readText(exe), "old executable") << c.v;
  }
  // A record whose executable is missing is no pending update.
  pending("1.6.0", "x");
  fs::remove(updateFolder() / updateName("1.6.0"));
  EXPECT_FALSE(updater.installPendingUpdate());
  EXPECT_EQ(readText(exe), "old executable");
}

TEST_F(Install, AtStartTheNewVersionIsStartedToOutliveUs) {
  pendingProbe("1.6.0");
#ifdef _WIN32
  // A listening socket, as the server holds while it installs.
  int port = 0;
  int sock = test::listenLoopback(port);
#else
  // A descriptor left open without close-on-exec, as the listener is.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  ASSERT_GE(sock, 0);
  // Started from a thread that ends at once: a parent-death signal would
  // end the new program with it.
  bool started = false;
  std::thread([&] { started = updater.installPendingUpdate(); }).join();
  EXPECT_TRUE(started);
  EXPECT_FALSE(fs::exists(updateFolder()));
  EXPECT_EQ(readText(root / "app" / "Glimmerband.old"), "old executable");

  auto rec = waitForRecord(record);
  platform::closeSocket(sock);
  ASSERT_FALSE(rec.empty()) << "the new program did not run on";
#ifndef _WIN32
  EXPECT_EQ(valuesOf(rec, "sid"), valuesOf(rec, "pid"));  // a session of its own
  EXPECT_EQ(valuesOf(rec, "pdeathsig"), std::vector<std::string>{"0"});
  EXPECT_EQ(valuesOf(rec, "fd"), (std::vector<std::string>{"0", "1", "2"}));
#endif
  EXPECT_EQ(valuesOf(rec, "arg"), std::vector<std::string>{"--from-test"});
  auto env = valuesOf(rec, "env");
  ASSERT_FALSE(env.empty());
#ifdef _WIN32  // Windows keeps an environment in its own order
  EXPECT_NE(std::find(env.begin(), env.end(), "QX_UPDATED_FROM=1.5.0"), env.end());
#else
  EXPECT_EQ(env.back(), "QX_UPDATED_FROM=1.5.0");
#endif
  EXPECT_NE(std::find(env.begin(), env.end(), "PROBE_RECORD=" + record.string()), env.end());
}

TEST_F(Install, ASwapThatFailsAtStartIsReported) {
  fs::path locked = test::unwritableDir(root);
  Updater stuck(feed, env(locked / "Glimmerband"));
  pending("1.6.0", "new build");
  int64_t mark = logMark();
  EXPECT_FALSE(stuck.installPendingUpdate());
  std::string why = "Glimmerband can't update itself in " + locked.string() +
                    ". Move the Glimmerband folder to " + platform::updatableFolderName() +
                    " to get updates automatically";
  auto lines = logSince(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "warn");
  EXPECT_EQ(lines[0].text, "Couldn't install Glimmerband 1.6.0: " + why);
  EXPECT_EQ(feed.feedSnapshot().UpdateError, why);
  EXPECT_TRUE(updater.readPending());  // kept for the next start
}

TEST_F(Install, RestartFromThePage) {
  EXPECT_EQ(updater.installNow("tok", true).error().message,
            "wait until the videos are finished, then restart");
  EXPECT_EQ(updater.installNow("tok", false).error().message, "there's no update ready to install");

  pendingProbe("1.6.0");
  // Set but empty would keep the browser on in the new copy if it came first.
  gb::platform::setEnv("VISTROPE_NO_BROWSER", "");
  int64_t mark = logMark();
  auto v = updater.installNow("0123456789abcdef0123456789abcdef", false);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "1.6.0");
  EXPECT_FALSE(fs::exists(updateFolder()));
  auto lines = logSince(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Installed Glimmerband 1.6.0. Restarting…");

  gb::platform::unsetEnv("VISTROPE_NO_BROWSER");
  auto env = valuesOf(waitForRecord(record), "env");
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("VISTROPE_NO_BROWSER="); }),
            1);
  const std::vector<std::string> added = {"QX_RESTART_TOKEN=0123456789abcdef0123456789abcdef",
                                          "QX_UPDATED_FROM=1.5.0", "VISTROPE_NO_BROWSER=1"};
#ifdef _WIN32  // Windows keeps an environment in its own order
  for (const auto& e : added) EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << e;
#else
  EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()), added);
#endif
}

TEST_F(Install, ARestartWaitsForTheDownloadUnderWay) {
  // 1.6.0 is ready; the download of a newer 1.7.0 has cleared the update
  // folder and is held before its first byte.
  pendingProbe("1.6.0");
  offer("1.7.0", readText(probeProgram()));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service.setFaults({.beforeFile = [released] { released.wait(); }});
  std::string text = offerText();
  auto download = std::async(std::launch::async, [&] { return updater.fetchUpdate(text); });
  while (service.fileRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The restart can't take the folder from under the download: it waits
  // for it and installs what it brought.
  auto restart = std::async(std::launch::async, [&] { return updater.installNow("tok", false); });
  EXPECT_EQ(restart.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(download.get());
  auto v = restart.get();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "1.7.0");
  EXPECT_FALSE(fs::exists(updateFolder()));
  EXPECT_FALSE(waitForRecord(record).empty());
}

TEST(InstallRoute, RefusedWhileAJobRuns) {
  App app;
  app.token = "0123456789abcdef0123456789abcdef";
  bool exited = false;
  app.exitProcess = [&](int) { exited = true; };
  ASSERT_TRUE(app.beginJob(JobState{}, [] {}));
  test::LocalApi api(app);
  auto [status, reply] = api.post("/api/update/install");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(reply, Json({{"error", "wait until the videos are finished, then restart"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exited);
}

}  // namespace
}  // namespace gb
