// A test's own App behind the program's real API on a loopback port, and
// the calls the job tests make through it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "common/clips.h"
#include "common/local_api.h"
#include "util/json.h"

namespace gb::test {

class ApiJobTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "00112233445566778899aabbccddeeff";

  ApiJobTest() {
    app.ffmpeg = app.ffmpegHap = ffmpegPath();
    app.token = kToken;
    app.exitProcess = [](int) {};
    api = std::make_unique<LocalApi>(app);
  }
  ~ApiJobTest() override {
    // A job still running would outlive the fixture.
    post("/api/cancel");
    waitFinished();
  }

  // The reply's JSON, or {"error": "no reply"} when nothing answered.
  Json post(const std::string& path, const Json& body = Json::object()) {
    auto [status, reply] = api->post(path, body.dump());
    return status == 0 ? Json{{"error", "no reply"}} : reply;
  }

  // The status once no job runs, or the last one after `secs` seconds.
  Json waitFinished(int secs = 400) {
    Json s;
    for (int i = 0; i < secs * 10; ++i) {
      s = post("/api/status");
      if (!s["running"].get<bool>()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

  App app;
  std::unique_ptr<LocalApi> api;
};

}  // namespace gb::test
