// The application object: lives for the whole serving process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "analysis/load.h"
#include "analysis/probe_cache.h"
#include "catalogue/saved.h"
#include "jobs/job_state.h"
#include "preview/endpoints.h"
#include "service/feed.h"
#include "service/update.h"
#include "util/build_config.h"

namespace gb {

inline constexpr const char* kProductName = "Glimmerband";
// A reference, so it is constant-initialised whichever build settings are linked.
inline const char* const& kVersion = build::kVersion;
inline constexpr const char* kCopyright = "Copyright © 2026 the Glimmerband developers";
inline constexpr int kPort = 47613;

struct App : JobHost {
  // The services from the build's settings, the screens in the
  // configuration folder, the updater for this process.
  App() : App(Feed::buildConfig(), {}, Updater::processEnv()) {}
  // The screens kept in `screensFolder` (a test's).
  explicit App(std::filesystem::path screensFolder)
      : App(Feed::buildConfig(), std::move(screensFolder), Updater::processEnv()) {}
  // A test's own: its service, screens folder and updater surroundings.
  App(ServiceConfig service, std::filesystem::path screensFolder, UpdateEnv update);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::string token;    // access token every API call must present
  std::string pageUrl;  // "http://127.0.0.1:port/?t=token"

  PreviewStore previews;  // the last previews; locks of its own
  ProbeCache probes;      // the sources previews and outcomes were asked of; a lock of its own
  SourceLoads loads;      // the page's source loads; a lock of its own

  // Ends the process; tests replace it to observe exits.
  std::function<void(int)> exitProcess;

  ScreenStore screens;  // the saved screens and the cached venue list; a lock of its own
  Feed feed;            // the maker's service; applies venue lists to `screens`
  Updater updater;      // takes the feed's update offers; reports through `feed`
};

// Flushes output and ends the process at once without running destructors,
// while other threads may still be working.
[[noreturn]] void exitNow(int status);

// 16 random bytes as 32 lower-case hex characters.
std::string newToken();

// True when `t` is hexadecimal (either case) for exactly 16 bytes; such a
// restart token is kept unchanged so an open page keeps working.
bool validRestartToken(const std::string& t);

// The idle decision: the page counts as gone when no job runs and more than
// 300 seconds have passed since the last authorised call.
bool pageGone(bool jobRunning, Clock::time_point lastSeen, Clock::time_point now);

// Checks every 15 seconds (first check 15 s after start) and ends the
// process with "page closed, exiting" once the page is gone. Detached.
void startIdleWatch(App& app);

}  // namespace gb
