// Putting a pending update in place of the running executable and starting
// it.

#include <thread>

#include "log/log.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "process/child.h"
#include "service/update.h"
#include "util/build_config.h"
#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

namespace {

fs::path sibling(const fs::path& p, std::string_view suffix) {
  fs::path s = p;
  s += std::string(suffix);
  return s;
}

// Copies `from` to `to` (permissions 755) and flushes it, so that the rename
// that follows can never put a half-written executable in place. A failed
// copy leaves no `to` behind.
Status copyExecutable(const fs::path& from, const fs::path& to) {
  auto st = copyFile(from, to, {.mode = 0755, .flush = true});
  if (!st) {
    std::error_code ec;
    fs::remove(to, ec);
  }
  return st;
}

}  // namespace

Status renamePath(const fs::path& from, const fs::path& to) {
  // Replaces an existing file on Windows too, where rename(3) refuses to.
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec)
    return failBecause(ErrorKind::Io, fmt::format("rename {} {}", utf8Path(from), utf8Path(to)),
                       errorText(ec));
  return {};
}

Status Updater::swapIn(const fs::path& newExe, const RenameFn& rename) const {
  auto exe = env_.exePath();
  if (!exe) return std::unexpected(exe.error());
  if (auto st = canReplaceSelf(); !st) return st;
  fs::path next = sibling(*exe, ".new"), old = sibling(*exe, ".old");
  if (auto st = copyExecutable(newExe, next); !st) return st;
  std::error_code ec;
  fs::remove(old, ec);
  if (auto st = rename(*exe, old); !st) {
    fs::remove(next, ec);
    return failFrom(st.error(), "couldn't move the old version aside: {}", st.error().message);
  }
  if (auto st = rename(next, *exe); !st) {
    (void)renamePath(old, *exe);
    fs::remove(next, ec);
    return failFrom(st.error(), "couldn't put the new version in place: {}", st.error().message);
  }
  return {};
}

Status Updater::relaunch(const std::vector<std::string>& extraEnv) const {
  auto exe = env_.exePath();
  if (!exe) return std::unexpected(exe.error());
  auto args = env_.args();
  if (!args) return std::unexpected(args.error());
  // The new copy must outlive this process and take over its port: no
  // parent-death signal, a session of its own, our standard streams and no
  // other descriptor.
  auto child =
      Child::start(utf8Path(*exe), *args,
                   {.dieWithParent = false, .inheritStdio = true, .newSession = true, .extraEnv = extraEnv});
  if (!child) return std::unexpected(child.error());
  // Reaped here should it end while this process still runs.
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

bool Updater::installPendingUpdate() {
  MutexLock lock(updateMu_);
  if (auto exe = env_.exePath()) {
    std::error_code ec;
    fs::remove(sibling(*exe, ".old"), ec);
  }
  auto pending = readPending();
  if (!pending) return false;
  if (verCmp(pending->V, env_.version) < 1) {
    clearPending();
    return false;
  }
  if (auto st = swapIn(pathFromUtf8(pending->Bin)); !st) {
    logf("warn", "Couldn't install Glimmerband {}: {}", pending->V, st.error().message);
    feed_.setFeed([&](FeedStatus& s) { s.UpdateError = upperFirst(st.error().message); });
    return false;
  }
  clearPending();
  if (auto st = relaunch({"QX_UPDATED_FROM=" + env_.version}); !st) {
    logf("err", "Installed {} but couldn't start it: {}. Open Glimmerband again.", pending->V,
         st.error().message);
    return false;
  }
  return true;
}

void Updater::notePendingUpdate() {
  auto pending = readPending();
  if (!pending || verCmp(pending->V, env_.version) <= 0) return;
  feed_.setFeed([&](FeedStatus& s) {
    s.Update = *pending;
    s.UpdateReady = true;
  });
}

Result<std::string> Updater::installNow(const std::string& token, bool jobRunning) {
  if (jobRunning) return fail(ErrorKind::Busy, "wait until the videos are finished, then restart");
  MutexLock lock(updateMu_);
  auto pending = readPending();
  if (!pending) return fail(ErrorKind::NotFound, "there's no update ready to install");
  if (auto st = swapIn(pathFromUtf8(pending->Bin)); !st)
    return failFrom(st.error(), "{}", upperFirst(st.error().message));
  clearPending();
  logf("ok", "Installed Glimmerband {}. Restarting…", pending->V);
  if (auto st =
          relaunch({"QX_RESTART_TOKEN=" + token, "QX_UPDATED_FROM=" + env_.version, "VISTROPE_NO_BROWSER=1"});
      !st) {
    return failFrom(st.error(), "installed {} but couldn't restart: {}. Quit and open Glimmerband again",
                    pending->V, st.error().message);
  }
  return pending->V;
}

UpdateEnv Updater::processEnv() {
  return UpdateEnv{
      .version = build::kVersion,
      .platform = platform::platformTag(),
      .publicKey = build::kPublicKey,
      .exePath = exePath,
      .configDir = configDir,
      .args = platform::processArgs,
  };
}

}  // namespace gb
