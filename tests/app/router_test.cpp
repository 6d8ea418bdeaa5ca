/*
 * Runs the real router and HTTP listener on a loopback port and checks what the API frame does to
 * each request. It covers token checks in the X-Token header or the `t` query, reply bodies and
 * headers, errors turned into JSON and log lines, Host checks, limits on request heads and bodies,
 * chunked and pipelined requests, many slow calls running at once, and the quit route. The ApiTest
 * fixture builds an App with a known token and a caught exit hook, starts test::LocalApi on it,
 * and adds two routes with fixed replies. Tests send requests either with the httplib client or as
 * raw bytes through rawExchange, which shows the exact status line and framing.
 */
#include "app/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "app/server.h"
#include "common/local_api.h"
#include "common/net.h"
#include "log/log.h"
#include "platform/net.h"

namespace gb {
namespace {

// Thirty-two lowercase hex characters, the form newToken produces; TokenFromHeaderOrQuery cuts it
// to 31 and extends it to 33 to show the length must match exactly.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The real router and listener on a system-chosen loopback port.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    app.token = kToken;
    // Setting last-seen an hour back means an accepted call must move it strictly forward, which
    // WrongTokenDoesNotPostponeIdleExit checks with EXPECT_GT.
    app.touch(Clock::now() - std::chrono::hours(1));
    // The quit route calls this hook instead of ending the test process; it stores the status and
    // fulfils `exited`, and a std::promise can be fulfilled only once.
    app.exitProcess = [this](int status) {
      exitStatus = status;
      exited.set_value();
    };
    api = std::make_unique<test::LocalApi>(app);
    // Added after LocalApi is built, and ErrorFrameAndLogLine shows requests to this path now get
    // this handler's failure, so the error frame has a fixed message.
    api->router.api("/api/screens/save",
                    [](const ApiRequest&) -> Result<Json> { return fail("disk is full"); });
    // A handler whose result is JSON null, which NoResultIsNull expects to reach the client as the
    // body "null\n".
    api->router.api("/api/nothing", [](const ApiRequest&) -> Result<Json> { return Json(nullptr); });
    port = api->port;
  }

  // The token is not added here: each caller puts it in `h` or in the query of `path`, so the same
  // helper also sends refused requests.
  httplib::Result post(const std::string& path, const std::string& body = "{}", httplib::Headers h = {}) {
    return api->client.Post(path.c_str(), h, body, "application/json");
  }

  App app;
  std::unique_ptr<test::LocalApi> api;
  httplib::Client* client() { return &api->client; }
  int port = 0;
  // Stays -1 until the exit hook runs.
  std::atomic<int> exitStatus{-1};
  std::promise<void> exited;
};

TEST_F(ApiTest, TokenFromHeaderOrQuery) {
  const std::string bad = "ffffffffffffffffffffffffffffffff";
  struct Case {
    std::string header;
    std::string query;
    int status;
  };
  // The header is sent only when non-empty, so the empty-header rows show the fallback to `t`; the
  // 31- and 33-character rows show the token must match its full length.
  const Case cases[] = {
      {kToken, "", 200},
      {kToken, bad, 200},  // the header wins over the query
      {bad, kToken, 403},
      {"", kToken, 200},  // an empty header falls back to the query
      {"", "", 403},
      {"", bad, 403},
      {std::string(kToken).substr(0, 31), "", 403},
      {std::string(kToken) + "0", "", 403},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.header.empty()) h.emplace("X-Token", c.header);
    std::string path = "/api/info" + (c.query.empty() ? "" : "?t=" + c.query);
    auto r = post(path, "{}", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.header << " / " << c.query;
    // Every refusal carries the same plain-text body.
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden\n");
    }
  }
}

TEST_F(ApiTest, InfoReply) {
  auto r = post(std::string("/api/info?t=") + kToken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  auto j = Json::parse(r->body);
  EXPECT_EQ(j["version"], "1.5.0");
  EXPECT_TRUE(j["fileManager"].is_string());
  EXPECT_FALSE(j["copyright"].get<std::string>().empty());
  // JSON replies end with a newline.
  EXPECT_EQ(r->body.back(), '\n');
}

TEST_F(ApiTest, WrongTokenDoesNotPostponeIdleExit) {
  auto before = app.lastSeen();
  auto r = post("/api/info?t=nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // A refused request leaves the idle clock where it was, so an outside page guessing tokens
  // cannot keep the program alive.
  EXPECT_EQ(app.lastSeen(), before);
  ASSERT_TRUE(post(std::string("/api/info?t=") + kToken));
  EXPECT_GT(app.lastSeen(), before);
}

TEST_F(ApiTest, PathsOutsideTheTable) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {std::string("/api/unknown?t=") + kToken, 404, "404 page not found\n"},
      {"/api/unknown", 404, "404 page not found\n"},
      {"/index.html", 404, "404 page not found\n"},
      {"/api", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // GET with no token still gives 404 for unknown paths, so an unknown path is answered the same
    // with or without the token.
    auto r = client()->Get(c.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // The page itself needs no token, and with no-store a browser keeps no copy of it.
  auto page = client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  // Nothing may load from or talk to anywhere else, and only the page's own
  // script (named by its digest) may run.
  std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("script-src 'unsafe-inline'"), std::string::npos) << policy;
}

TEST_F(ApiTest, ErrorFrameAndLogLine) {
  // The log's last sequence number before the call, so only lines written by this request are
  // counted.
  int64_t before = activityLog().since(0).last;
  auto r = post(std::string("/api/screens/save?t=") + kToken, "{\"screens\": []}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // A handler failure becomes status 400 with {"error": message}, plus one "err" log line that
  // names the route without its "/api/" prefix.
  EXPECT_EQ(Json::parse(r->body), Json({{"error", "disk is full"}}));
  auto lines = activityLog().since(before).lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "err");
  EXPECT_EQ(lines[0].text, "screens/save: disk is full");
}

TEST_F(ApiTest, NoResultIsNull) {
  auto r = post(std::string("/api/nothing?t=") + kToken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null\n");
}

// The frame does not check the method: GET, PUT with an empty text body, and DELETE all reach the
// info route.
TEST_F(ApiTest, AnyMethodIsAccepted) {
  httplib::Headers h{{"X-Token", kToken}};
  auto g = client()->Get("/api/info", h);
  auto p = client()->Put("/api/info", h, "", "text/plain");
  auto d = client()->Delete("/api/info", h);
  ASSERT_TRUE(g && p && d);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(d->status, 200);
}

// Sends `request` unchanged over a fresh connection and returns everything the
// server sent until it closed (empty when nothing came within 20 s).
std::string rawExchange(int port, const std::string& request) {
  // Returns "" only when the connection fails; otherwise it reads until the server closes or 20 s
  // pass with no data.
  int fd = test::connectLoopback(port);
  if (fd < 0) return "";
  test::setReceiveTimeout(fd, 20);
  std::string reply;
  // If fewer bytes than the whole request were sent, nothing is read and the reply stays empty.
  if (platform::sendSome(fd, request.data(), request.size()) == static_cast<long>(request.size())) {
    char buf[4096];
    for (long n; (n = platform::recvSome(fd, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  platform::closeSocket(fd);
  return reply;
}

// A POST with neither body nor Content-Length (what curl -X POST sends) was
// answered 400 by the HTTP library before any route ran, even without a token.
TEST_F(ApiTest, PostWithoutLengthReachesTheFrame) {
  struct Case {
    std::string target;
    std::string statusLine;
    std::string body;
  };
  // No Content-Length and no body: the missing token gives 403, the null route 200 and the failing
  // route 400, so all three requests got past the HTTP library to the frame.
  const Case cases[] = {
      {"/api/info", "HTTP/1.1 403 Forbidden", "\r\n\r\nforbidden\n"},
      {std::string("/api/nothing?t=") + kToken, "HTTP/1.1 200 OK", "\r\n\r\nnull\n"},
      {std::string("/api/screens/save?t=") + kToken, "HTTP/1.1 400 Bad Request",
       "\r\n\r\n{\"error\":\"disk is full\"}\n"},
  };
  for (const auto& c : cases) {
    // Connection: close makes the server close after its reply, which ends the read loop in
    // rawExchange.
    std::string reply =
        rawExchange(port, "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << c.target << "\n" << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << c.target << "\n" << reply;
  }
}

// Bodies used to be read whole before the Host and token checks, and without
// a cap: a request that will be refused is now answered from its head alone,
// though no byte of its body is ever sent.
TEST_F(ApiTest, RefusedFromTheHeadBeforeAnyBody) {
  // Each head announces a body that is never sent. A server waiting for that body would send
  // nothing within the 20 s, and starts_with would fail on the empty reply. The expected refusals:
  // no token or a foreign Host gives 403 (even with a valid token), an unknown path 404, too large
  // a length 413, a 70000-byte header 431, and a list-valued Content-Length or a folded header
  // line starting with a space 400.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = std::string("X-Token: ") + kToken + "\r\n";
  const std::string huge = "Content-Length: 300000000\r\n\r\n";
  struct Case {
    std::string head, statusLine;
  } cases[] = {
      {"POST /api/start HTTP/1.1\r\n" + host + huge, "HTTP/1.1 403 Forbidden"},
      {"POST /api/start HTTP/1.1\r\nHost: evil.example\r\n" + token + huge, "HTTP/1.1 403 Forbidden"},
      {"POST /hello HTTP/1.1\r\nHost: evil.example\r\n" + huge, "HTTP/1.1 403 Forbidden"},
      {"POST /api/nowhere HTTP/1.1\r\n" + host + token + huge, "HTTP/1.1 404 Not Found"},
      {"POST /api/start HTTP/1.1\r\n" + host + token + huge, "HTTP/1.1 413 Content Too Large"},
      {"POST / HTTP/1.1\r\n" + host + huge, "HTTP/1.1 413 Content Too Large"},
      {"POST /api/start HTTP/1.1\r\n" + host + token + "Content-Length: 8388609\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      // A chunk longer than the cap is refused on its size line.
      {"POST /api/start HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n900000\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /api/info HTTP/1.1\r\n" + host + token + "Content-Length: 2, 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string reply = rawExchange(port, c.head);
    // Only the status line is compared; whatever follows it is not checked.
    EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << c.head.substr(0, 200) << "\n" << reply;
  }
}

TEST_F(ApiTest, ChunkedContinuedAndPipelinedRequests) {
  // A marker line logged first: each /api/log reply below asks for lines since 0, so finding the
  // marker shows the body was decoded and the route ran.
  logf("info", "framing check");
  const std::string head = std::string("POST /api/log HTTP/1.1\r\nHost: 127.0.0.1:") + std::to_string(port) +
                           "\r\nX-Token: " + kToken + "\r\n";
  // The chunks "{\"sin" (5 bytes) and "ce\": 0}" (7 bytes) join into the same 12-byte body the
  // Content-Length rows send. With Expect: 100-continue, the interim 100 reply must come before
  // the 200.
  struct Case {
    std::string request, replyStart;
  } cases[] = {
      {head +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n{\"sin\r\n7\r\nce\": 0}\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {head + "Expect: 100-continue\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"since\": 0}",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      // Two requests in one write: the second is read from what the first left.
      {head + "Content-Length: 12\r\n\r\n{\"since\": 0}" + head +
           "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    std::string reply = rawExchange(port, c.request);
    EXPECT_TRUE(reply.starts_with(c.replyStart)) << c.request << "\n" << reply;
    EXPECT_NE(reply.find("framing check"), std::string::npos) << reply;
  }
  // Searching from offset 10 skips the first status line, so a match here is the reply to the
  // second, pipelined request.
  std::string twice = rawExchange(port, cases[2].request);
  EXPECT_NE(twice.find("HTTP/1.1 200 OK", 10), std::string::npos) << twice;
}

// A connection that sends its head a line at a time, slower than the head
// time limit allows, is closed instead of holding its slot for ever.
TEST_F(ApiTest, TricklingHeadIsCut) {
  int fd = test::connectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string line = "GET /api/status HTTP/1.1\r\n";
  bool closed = false;
  // Sends one more header line each second, for up to 30 s, and never the blank line that would
  // end the head.
  for (int second = 0; second < 30 && !closed; ++second) {
    if (platform::sendSome(fd, line.data(), line.size()) < 0) closed = true;
    line = "X-Trickle: " + std::to_string(second) + "\r\n";
    pollfd p = platform::pollEntry(fd, POLLIN);
    char b;
    // Poll waits up to one second. The connection counts as cut only when a read after readiness
    // returns 0 or an error, or when a send fails.
    if (platform::pollSockets(&p, 1, 1000) > 0 && platform::recvSome(fd, &b, 1) <= 0) closed = true;
  }
  platform::closeSocket(fd);
  EXPECT_TRUE(closed);
}

// Slow calls (probes, previews) must not hold up the quick ones: with more
// slow requests under way than the library's default pool of 8 threads, a
// status call is still answered.
TEST_F(ApiTest, QuickCallsPassManySlowOnes) {
  // More than the library's default pool of 8 threads, so a pool of fixed size would have every
  // thread blocked.
  constexpr int kSlow = 12;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  // Each slow call counts itself in and then blocks until `release` is set, so all of them stay
  // inside the handler together.
  api->router.api("/api/slow", [&](const ApiRequest&) -> Result<Json> {
    ++entered;
    released.wait();
    return Json(nullptr);
  });
  std::vector<std::future<int>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(test::kReplyWaitSeconds, 0);
      auto r = c.Post(std::string("/api/slow?t=") + kToken, "{}", "application/json");
      return r ? r->status : 0;
    }));
  }
  // Waits up to 6 s (600 × 10 ms) for all 12 to be inside the handler before the quick call is
  // sent.
  for (int i = 0; i < 600 && entered < kSlow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entered, kSlow);

  httplib::Client quick("127.0.0.1", port);
  // With the slow calls holding every worker, this call would time out after 10 s instead of
  // getting an answer.
  quick.set_read_timeout(10, 0);
  auto r = quick.Post(std::string("/api/info?t=") + kToken, "{}", "application/json");
  // Released before any assertion: a future from std::async waits for its task when destroyed, so
  // a failed ASSERT would otherwise hang on the blocked handlers.
  release.set_value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

// A web page that rebinds its own host name to 127.0.0.1 must not reach the
// page (which carries the token in its address) or "/hello".
TEST_F(ApiTest, ForeignHostIsRefused) {
  const std::string port_s = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  };
  // The Host must name this exact port, and either loopback address form or localhost in any
  // letter case; a name with no port, or a wrong port, is refused.
  const Case cases[] = {
      {"evil.example:" + port_s, 403}, {"127.0.0.1", 403},           {"127.0.0.1:1", 403},
      {"localhost:" + port_s, 200},    {"LOCALHOST:" + port_s, 200}, {"127.0.0.1:" + port_s, 200},
  };
  for (const auto& c : cases) {
    // The Host rule holds for the open /hello route and the page as well as for API routes.
    for (const char* path : {"/hello", "/", "/api/info"}) {
      httplib::Headers h{{"Host", c.host}, {"X-Token", kToken}};
      auto r = client()->Get(path, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << c.host << " " << path;
    }
  }
}

TEST_F(ApiTest, HelloIsOpen) {
  auto before = app.lastSeen();
  auto r = client()->Get("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto j = Json::parse(r->body);
  EXPECT_EQ(j["App"], "Glimmerband");
  EXPECT_EQ(j["URL"], app.pageUrl);
  // /hello needs no token and, like a refused request, leaves the idle clock unchanged.
  EXPECT_EQ(app.lastSeen(), before);
  auto viaClient = getHello(port);
  ASSERT_TRUE(viaClient);
  EXPECT_EQ(Json::parse(*viaClient)["App"], "Glimmerband");
}

TEST_F(ApiTest, LogSince) {
  logf("info", "log route check");
  // Even with the key in upper case, the reply reaches back to the marker line. Each line has text
  // "s", sequence "n" (the newest equals "last"), kind "k" and an integer time "t".
  auto r = post(std::string("/api/log?t=") + kToken, "{\"SINCE\": 0}");
  ASSERT_TRUE(r);
  auto j = Json::parse(r->body);
  int64_t last = j["last"];
  ASSERT_TRUE(j["lines"].is_array());
  EXPECT_EQ(j["lines"].back()["s"], "log route check");
  EXPECT_EQ(j["lines"].back()["n"], last);
  EXPECT_EQ(j["lines"].back()["k"], "info");
  EXPECT_TRUE(j["lines"].back()["t"].is_number_integer());

  // Asking from the latest number returns null lines, not an empty array, and the same "last".
  auto none = post(std::string("/api/log?t=") + kToken, "{\"since\": " + std::to_string(last) + "}");
  ASSERT_TRUE(none);
  EXPECT_EQ(Json::parse(none->body), Json({{"lines", nullptr}, {"last", last}}));

  // An unreadable body counts as since 0.
  auto bad = post(std::string("/api/log?t=") + kToken, "not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  EXPECT_FALSE(Json::parse(bad->body)["lines"].is_null());
}

TEST_F(ApiTest, QuitCancelsTheJobAndExits) {
  std::atomic<bool> cancelled{false};
  // The cancel callback given to beginJob has run by the time the quit reply arrives; the exit
  // hook, with status 0, may run later, within 10 s.
  ASSERT_TRUE(app.beginJob(JobState{}, [&] { cancelled = true; }));
  auto r = post(std::string("/api/quit?t=") + kToken);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body), Json({{"ok", true}}));
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(exitStatus, 0);
}

TEST(IdleWatch, PageGoneDecision) {
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    bool running;
    std::chrono::seconds since;
    bool gone;
  };
  const Case cases[] = {
      {false, std::chrono::seconds(299), false}, {false, std::chrono::seconds(300), false},
      {false, std::chrono::seconds(301), true},  {true, std::chrono::seconds(301), false},
      {true, std::chrono::hours(10), false},
  };
  // Idle limit traced: 300 s since the last call is not gone, 301 s is gone, and a running job
  // keeps the page from counting as gone even after 10 hours.
  for (const auto& c : cases) EXPECT_EQ(pageGone(c.running, t0, t0 + c.since), c.gone) << c.since.count();
}

TEST(Token, RestartTokenRules) {
  struct Case {
    std::string token;
    bool keep;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},  {"0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789abcdef0123456789abcde", false},  {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdeg0123456789abcdef", false}, {"", false},
  };
  // Restart tokens must be exactly 32 hex digits of either case. newToken gives 32 lowercase
  // digits, and two calls differ.
  for (const auto& c : cases) EXPECT_EQ(validRestartToken(c.token), c.keep) << c.token;
  std::string t = newToken();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, newToken());
}

}  // namespace
}  // namespace gb
