// The service client against a real local HTTP service.
#include "service/feed.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "catalogue/saved.h"
#include "common/clips.h"
#include "log/log.h"
#include "platform/platform.h"

namespace gb {
namespace {

// A stand-in for the maker's service on a loopback port: replies with
// whatever the test sets and records what it was sent.
class Service {
 public:
  // With port 0 it binds any free loopback port. With a given port it binds that one or sets port
  // to -1. The handler runs on the server's own threads, so it takes mu_ while it records a
  // request.
  explicit Service(int port = 0) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits;
      lastPath = req.path;
      lastBody = req.body;
      res.status = status;
      res.set_content(reply, "application/json");
    });
    this->port =
        port ? (server_.bind_to_port("127.0.0.1", port) ? port : -1) : server_.bind_to_any_port("127.0.0.1");
    // Listening runs on thread_ so the constructor can return while the server answers.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the listener runs would be lost.
    while (this->port > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() { stop(); }
  // Safe to call twice: the second join is skipped once the thread is no longer joinable, so a
  // stopped Service can still be destroyed.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::mutex mu_;
  int port = 0;
  int status = 200;
  std::string reply = "{}";
  // Atomic because tests read it while the handler may be counting.
  std::atomic<int> hits{0};
  std::string lastPath, lastBody;

 private:
  httplib::Server server_;
  std::thread thread_;
};

// The screens a feed applies venue lists to; no list these tests send applies.
ScreenStore& unusedScreens() {
  // A function-local static, so every test shares one store, created on first use.
  static ScreenStore screens(test::tempDir("feed-screens"));
  return screens;
}

// logMark gives the newest position in the activity log, and logSince(mark) the lines written
// after it.
int64_t logMark() { return activityLog().since(0).last; }
std::vector<LogLine> logSince(int64_t mark) { return activityLog().since(mark).lines; }

TEST(Feed, BaseListIsTrimmed) {
  // Bases are comma-separated. Blanks and empty entries are dropped, and trailing slashes, even
  // doubled ones, are stripped.
  Feed f({"  http://one.example/ ,, http://two.example// ", ""}, unusedScreens());
  EXPECT_EQ(f.bases(), (std::vector<std::string>{"http://one.example", "http://two.example"}));
  Feed none({" , ", ""}, unusedScreens());
  EXPECT_TRUE(none.bases().empty());
  // checkFeed's message starts in lower case; the snapshot's CheckError raises the first letter.
  EXPECT_EQ(none.checkFeed().error().message, "this version has no service address configured");
  EXPECT_EQ(none.feedSnapshot().CheckError, "This version has no service address configured");
}

TEST(Feed, AnsweringBaseIsTriedFirstNextTime) {
  // Started and then stopped only to get a port that nothing listens on.
  auto down = std::make_unique<Service>();
  int downPort = down->port;
  down->stop();
  Service up;
  up.status = 500;
  up.reply = "oops";
  Feed f({"http://127.0.0.1:" + std::to_string(downPort) + "/, " + up.url(), ""}, unusedScreens());

  auto st = f.checkFeed();
  ASSERT_FALSE(st);
  // A 500 is an error, but the base still counts as the one that answered.
  EXPECT_EQ(st.error().message, "the Glimmerband service answered 500 Internal Server Error");
  EXPECT_EQ(up.hits, 1);
  EXPECT_EQ(up.lastPath, "/api/feed");
  EXPECT_EQ(Json::parse(up.lastBody),
            Json({{"app", "1.5.0"}, {"platform", platform::platformTag()}, {"venues", "0"}}));

  // The first base is back, but the one that answered goes first now.
  Service again(downPort);
  // Rebinding the same port can fail, so the test stops here if it did.
  ASSERT_EQ(again.port, downPort);
  up.status = 200;
  up.reply = "{}";
  EXPECT_TRUE(f.checkFeed());
  EXPECT_EQ(up.hits, 2);
  // No hit on the first base shows the second check went to up first and stopped there.
  EXPECT_EQ(again.hits, 0);
}

TEST(Feed, CheckOutcomes) {
  Service svc;
  Feed f({svc.url(), ""}, unusedScreens());
  struct Case {
    int status;
    std::string reply;
    std::string checkError;
  };
  // An "error" field becomes the check error whatever the status. The upper-case "VENUES" key is
  // still taken as a venue list, since a warning about it is expected.
  const Case cases[] = {
      {200, R"({"error": "try later"})", "Try later"},
      {503, R"({"error": "down for maintenance"})", "Down for maintenance"},
      {200, R"({"venues": "", "update": ""})", ""},
      {200, "not json", "Parse error"},             // the decoder's message, first letter raised
      {200, R"({"VENUES": "QXV1.e30.AAAA"})", ""},  // a venue list that isn't genuine: only a warning
  };
  for (const auto& c : cases) {
    svc.status = c.status;
    svc.reply = c.reply;
    int64_t mark = logMark();
    (void)f.checkFeed();
    FeedStatus s = f.feedSnapshot();
    EXPECT_GT(s.Checked, 0);
    EXPECT_EQ(s.Version, "1.5.0");
    // The parser's message goes on past its opening words, so only its start is compared.
    if (c.reply == "not json") {
      EXPECT_TRUE(s.CheckError.starts_with("Parse error at line 1")) << s.CheckError;
    } else {
      EXPECT_EQ(s.CheckError, c.checkError) << c.reply;
    }
    // No case applies a venue list, so the screens' revision stays 0.
    EXPECT_EQ(s.ScreensRev, 0);
    if (c.reply.find("QXV1") != std::string::npos) {
      auto lines = logSince(mark);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().kind, "warn");
      EXPECT_TRUE(lines.back().text.starts_with("The venue list from the server wasn't used: "))
          << lines.back().text;
    }
  }
}

TEST(Feed, SuggestionOfACustomSize) {
  Service svc;
  svc.reply = R"({"ok": true})";
  Feed f({svc.url(), ""}, unusedScreens());
  int64_t mark = logMark();
  // The feed adds app and computer to what is sent, forces screen.on to false, drops slot, and
  // logs the size it sent.
  auto r = f.suggest(R"({"screen": {"w": 1408, "h": 136, "on": true, "slot": 2}, "note": "new board"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json({{"ok", true}}));
  EXPECT_EQ(svc.lastPath, "/api/suggest");
  Json sent = Json::parse(svc.lastBody);
  EXPECT_EQ(sent["app"], "1.5.0");
  EXPECT_EQ(sent["note"], "new board");
  EXPECT_EQ(sent["screen"]["on"], false);
  EXPECT_FALSE(sent["screen"].contains("slot"));
  EXPECT_TRUE(sent["computer"].is_string());
  auto lines = logSince(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "Sent a custom size (1408 × 136) to Dovrin as a suggested preset");

  svc.reply = R"({"error": "slow down"})";
  // The service's "error" text comes back with its first letter raised.
  EXPECT_EQ(f.suggest(R"({"screen": {}, "note": ""})").error().message, "Slow down");
}

TEST(Feed, UnreachableServiceSaysSo) {
  auto down = std::make_unique<Service>();
  std::string url = down->url();
  down->stop();
  Feed f({url, ""}, unusedScreens());
  int64_t mark = logMark();
  // The caller gets a general message, while the log keeps the connection's reason, checked below.
  EXPECT_EQ(f.checkFeed().error().message,
            "couldn't reach the Glimmerband service; check the internet connection");
  // The log keeps the connection's own reason.
  bool logged = false;
  for (const auto& l : logSince(mark))
    logged |= l.text.starts_with("Couldn't reach the Glimmerband service: Post \"" + url) &&
              l.text.find("Couldn't connect to server") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace gb
