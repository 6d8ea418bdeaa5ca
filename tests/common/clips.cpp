/*
 * Finds the ffmpeg and ffprobe the tests run, builds test clips once with ffmpeg and caches them
 * in the build's clip folder, and hands out fresh per-test folders in a "test-tmp" folder beside
 * it.
 */
#include "common/clips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "process/child.h"

namespace gb::test {

namespace fs = std::filesystem;

// A set, non-empty environment variable wins; otherwise the PATH lookup, and when that finds
// nothing, the bare name is returned.
std::string ffmpegPath() {
  const char* env = std::getenv("VISTROPE_FFMPEG");
  if (env && *env) return env;
  std::string p = findOnPath("ffmpeg");
  return p.empty() ? "ffmpeg" : p;
}

std::string ffprobePath() {
  const char* env = std::getenv("GB_TEST_FFPROBE");
  if (env && *env) return env;
  std::string p = findOnPath("ffprobe");
  return p.empty() ? "ffprobe" : p;
}

std::string clip(const std::string& name, const std::vector<std::string>& args) {
  static std::mutex mu;
  // The lock keeps two threads of this process from building the same clip at once; other
  // processes are kept apart by the private temporary name.
  std::lock_guard lock(mu);
  fs::path dir = GB_TEST_CLIPS;
  fs::create_directories(dir);
  fs::path out = dir / name;
  // An existing clip is reused as it is, whatever `args` are given now.
  if (fs::exists(out)) return out.string();
  // Built under a private name and renamed, so parallel test programs never
  // see a half-written clip.
  fs::path tmp = dir / (".tmp-" + std::to_string(::getpid()) + "-" + name);
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(tmp.string());
  auto r = runCapture(ffmpegPath(), full);
  if (!r || r->status != 0) {
    ADD_FAILURE() << "making clip " << name << " failed: " << (r ? r->err : r.error().message);
    // Aborting ends the whole test program, not just the current test.
    std::abort();
  }
  fs::rename(tmp, out);
  return out.string();
}

std::string tempDir(const std::string& name) {
  fs::path dir =
      fs::path(GB_TEST_CLIPS).parent_path() / "test-tmp" / (name + "-" + std::to_string(::getpid()));
  // The pid in the name keeps parallel test programs apart, and removing first empties a folder
  // left by an earlier run with the same pid.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

}  // namespace gb::test
