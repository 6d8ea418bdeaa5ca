// A running copy as the updater sees it: an executable in a folder of its
// own, a configuration folder, the feed, and the stand-in service serving a
// folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/saved.h"
#include "common/clips.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/feed.h"
#include "service/update.h"
#include "standin.h"
#include "util/files.h"
#include "util/json.h"

namespace gb::test {

namespace fs = std::filesystem;

// The name a downloaded update is kept under: "Glimmerband-<version>", with
// ".exe" on Windows.
inline std::string updateName(const std::string& version) {
  return "Glimmerband-" + version + platform::exeSuffix();
}

inline void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string readText(const fs::path& p) {
  auto t = readFile(p);
  return t ? *t : std::string();
}

inline std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes that don't compress to nothing, so a download takes many chunks.
inline std::string someBytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

inline int64_t logMark() { return activityLog().since(0).last; }
inline std::vector<LogLine> logSince(int64_t mark) { return activityLog().since(mark).lines; }

// A folder this process can't create files in.
inline fs::path unwritableDir(const fs::path& under) {
  fs::path dir = under / "locked";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permissions; a folder of /proc refuses new files to anyone.
#ifdef _WIN32
  if (::_waccess(dir.c_str(), 2) == 0) return "/proc/self";
#else
  if (::access(dir.c_str(), W_OK) == 0) return "/proc/self";
#endif
  return dir;
}

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture()
      : root(tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name())),
        service(root / "service") {}

  void SetUp() override {
    fs::create_directories(root / "service");
    fs::create_directories(root / "app");
    writeText(exe, "old executable");
    ASSERT_GT(port, 0);
    feed.setUpdateHandler([this](std::string_view offer) { return updater.fetchUpdate(offer); });
  }

  // Offers `content` as version `v` for `platform`.
  void offer(const std::string& v, const std::string& content, const std::string& platform = "linux-amd64") {
    writeText(root / "service" / ("build-" + v), content);
    writeText(
        root / "service" / "update.json",
        Json{{"v", v}, {"n", "Faster previews"}, {"d", 1772668800}, {"p", platform}, {"file", "build-" + v}}
            .dump());
  }

  // The offer envelope the service sends now.
  std::string offerText() {
    auto r = feed.postServer("/api/feed",
                             Json{{"app", "1.5.0"}, {"platform", "linux-amd64"}, {"venues", "0"}}, 1 << 20);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->value("update", "") : "";
  }

  fs::path updateFolder() const { return root / "config" / "update"; }

  UpdateEnv env(fs::path exePath) {
    return UpdateEnv{
        .version = "1.5.0",
        .platform = "linux-amd64",
        .publicKey = service.publicKey(),
        .exePath = [exePath]() -> Result<fs::path> { return exePath; },
        .configDir = [this]() -> Result<fs::path> { return root / "config"; },
        .args = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"--from-test"}; },
    };
  }

  fs::path root;
  fs::path exe = root / "app" / "Glimmerband";
  standin::Service service;
  int port = service.start();
  ScreenStore screens{root / "config"};
  Feed feed{ServiceConfig{service.url(), service.publicKey()}, screens};
  Updater updater{feed, env(exe)};
};

}  // namespace gb::test
