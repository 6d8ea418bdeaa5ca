// Self-update: taking a signed update offer, downloading and checking the
// new executable, keeping it pending in the update folder, and putting it in
// place of the running executable (at start, or when the page asks) and
// starting it.
//
// The update folder ("update" in the configuration folder) holds at most one
// update: "download.gz" while it arrives, the unpacked executable
// ("Glimmerband-1.6.0") and the pending record "pending.json".
//
// Thread-safety: fetchUpdate may run on several threads at once (the feed
// loop, a check from the page); a try-lock lets only one download run and
// skips the others. An install takes the same lock and waits for a download
// under way, which clears and fills the update folder the install reads.
// Feed state changes go through the Feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/feed.h"
#include "service/update_info.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb {

// Compares dot-separated versions part by part as integers; a missing part
// or one that is not a plain integer counts as 0. So 1.5 equals 1.5.0, and
// 1.10.0 is greater than 1.9.9. Returns -1, 0 or 1.
int verCmp(std::string_view a, std::string_view b);

// Counts the bytes of a download and reports the fraction done, at most once
// every 300 ms (always on the first write).
struct ProgressWriter {
  int64_t total = 0;
  int64_t done = 0;
  std::chrono::steady_clock::time_point last{};
  std::function<void(double)> report;

  void write(size_t n);
};

// The cap on an unpacked executable.
inline constexpr int64_t kMaxUnpacked = 536870912;  // 512 MiB

// Unpacks the gzip file `source` to `target` by way of `target` + ".part"
// (permissions 755). Fails on a bad header, corrupt data, or data beyond
// `maxBytes`: a cut-off executable must never be installed.
Status gunzipTo(const std::filesystem::path& source, const std::filesystem::path& target,
                int64_t maxBytes = kMaxUnpacked);

// Where the updater stands; the process's own, or a test's.
struct UpdateEnv {
  std::string version;   // the running version
  std::string platform;  // the only platform an offer may be for: "linux-amd64"
  std::string publicKey;
  std::function<Result<std::filesystem::path>()> exePath;
  std::function<Result<std::filesystem::path>()> configDir;
  // Command-line arguments a relaunch passes on (all but the program name).
  std::function<Result<std::vector<std::string>>()> args;
};

// Renames a file; a seam so tests can fail one step of a swap.
using RenameFn = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
Status renamePath(const std::filesystem::path& from, const std::filesystem::path& to);

class Updater {
 public:
  Updater(Feed& feed, UpdateEnv env) : feed_(feed), env_(std::move(env)) {}

  // The running process's own: the build's version and key, its paths.
  static UpdateEnv processEnv();

  // The update folder, or the configuration folder's error.
  Result<std::filesystem::path> updateDir() const;
  // The pending record when "pending.json" is valid JSON with a version and
  // a "bin" that names an existing file; nothing otherwise.
  std::optional<UpdateInfo> readPending() const;
  // Removes the update folder with everything in it; errors are ignored.
  void clearPending() const;
  // Whether this copy may replace its own executable: fails when the
  // executable's folder is not writable.
  Status canReplaceSelf() const;

  // Takes a signed offer (tag "QXU1"): ignores one that is not newer, for
  // another platform or malformed; otherwise downloads, checks the size and
  // digest, unpacks and records it as pending, reporting progress and the
  // outcome through the feed state. Returns at once when another download
  // runs.
  Status fetchUpdate(std::string_view offerText) EXCLUDES(updateMu_);

  // Puts the executable at `newExe` in place of the running one by way of
  // the ".new" and ".old" siblings; on failure the running executable stays
  // where it was.
  Status swapIn(const std::filesystem::path& newExe, const RenameFn& rename = renamePath) const;
  // Starts the executable again with this process's arguments and
  // environment plus `extraEnv`, in a session of its own, so that it
  // outlives this process; does not wait for it.
  Status relaunch(const std::vector<std::string>& extraEnv) const;

  // At start: deletes a left-over ".old", then installs a newer pending
  // update and starts it. True when this process must end now.
  bool installPendingUpdate() EXCLUDES(updateMu_);
  // Records a newer pending update in the feed state so the page can offer
  // a restart.
  void notePendingUpdate();
  // The page's Restart: installs the pending update and starts it with the
  // page's token. Returns the installed version; the caller ends the process
  // shortly after replying.
  Result<std::string> installNow(const std::string& token, bool jobRunning) EXCLUDES(updateMu_);

 private:
  Feed& feed_;
  UpdateEnv env_;
  // Held by a download (try-locked: a second one is skipped) and an install.
  Mutex updateMu_;
};

}  // namespace gb
