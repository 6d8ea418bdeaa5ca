/*
 * Builds the application object and the process-wide helpers around it. The constructor hands the
 * feed's update offers to the updater, access tokens are hex text from OpenSSL's random source,
 * and a detached thread ends the process once no job runs and the page has stopped calling for
 * five minutes.
 */
#include "app/app.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/stdlog.h"

namespace gb {

App::App(ServiceConfig service, std::filesystem::path screensFolder, UpdateEnv update)
    : screens(std::move(screensFolder)), feed(std::move(service), screens), updater(feed, std::move(update)) {
  // The handler captures `this`, so it is only valid while the App exists.
  feed.setUpdateHandler([this](std::string_view offer) { return updater.fetchUpdate(offer); });
}

void exitNow(int status) {
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers, so buffered output is flushed first or it would be
  // lost.
  std::_Exit(status);
}

std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) fatal("crypto/rand: no random source");
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool validRestartToken(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool pageGone(bool jobRunning, Clock::time_point lastSeen, Clock::time_point now) {
  return !jobRunning && now - lastSeen > std::chrono::seconds(300);
}

void startIdleWatch(App& app) {
  std::thread([&app] {
    auto next = Clock::now();
    for (;;) {
      // Advancing from the previous deadline rather than from now keeps checks on a 15-second grid
      // however long a check takes.
      next += std::chrono::seconds(15);
      std::this_thread::sleep_until(next);
      if (pageGone(app.running(), app.lastSeen(), Clock::now())) {
        stdLog("page closed, exiting");
        app.exitProcess(0);
        return;
      }
    }
  }).detach();
}

}  // namespace gb
