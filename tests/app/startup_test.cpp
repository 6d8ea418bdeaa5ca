// Start-up of the real executable. These tests use the fixed port 47613, so
// the test program holds a resource lock for it.
#include "app/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "app/app.h"
#include "app/ffmpeg_search.h"
#include "app/router.h"
#include "app/server.h"
#include "common/clips.h"
#include "common/env.h"
#include "process/child.h"
#include "util/files.h"
#include "util/json.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

void writeScript(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A private home, PATH and environment for one run of the executable.
struct Sandbox {
  explicit Sandbox(const std::string& name) : dir(test::tempDir(name)) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
    // The browser launcher records the address it was asked to open.
    writeScript(dir / "bin" / "xdg-open",
                "#!/bin/sh\necho \"$1\" >> \"" + (dir / "opened").string() + "\"\n");
    env = {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
           "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "VISTROPE_NO_BROWSER=1"};
  }
  std::string opened() const {
    auto t = readFile(dir / "opened");
    return t ? *t : "";
  }
  fs::path dir;
  std::vector<std::string> env;
};

// The executable started through env(1), so the test controls its whole
// environment.
struct Running {
  Running(const Sandbox& sb, std::vector<std::string> extraEnv = {}, std::vector<std::string> args = {})
      : child(start(sb, std::move(extraEnv), std::move(args))) {}

  static Child start(const Sandbox& sb, std::vector<std::string> extraEnv, std::vector<std::string> args) {
    std::vector<std::string> argv = {"-i"};
    for (const auto& e : sb.env) argv.push_back(e);
    for (const auto& e : extraEnv) argv.push_back(e);
    argv.push_back(GB_BINARY);
    for (const auto& a : args) argv.push_back(a);
    auto c = Child::start("/usr/bin/env", argv, {.pipeStdout = true, .pipeStderr = true});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  // Reads standard error until a line matches, or gives up after `secs`.
  std::string waitFor(const std::regex& re, int secs = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      if (std::regex_search(err, m, re)) return m[0];
      pollfd p{child.stderrFd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[4096];
        ssize_t n = ::read(child.stderrFd(), buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, static_cast<size_t>(n));
      }
    }
    std::smatch m;
    return std::regex_search(err, m, re) ? std::string(m[0]) : std::string();
  }

  std::string pageUrl() {
    std::string line = waitFor(std::regex("running at (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-fA-F]{32})"));
    std::smatch m;
    std::regex_search(line, m, std::regex("http://[^ ]+"));
    return m.empty() ? "" : std::string(m[0]);
  }

  Child child;
  std::string err;
};

// The launcher was called once with a page only this user can read, which
// sends the browser on to `url`; the token is in no process's arguments.
void expectPrivateOpenerPage(const Sandbox& sb, const std::string& url) {
  std::string opened = sb.opened();
  ASSERT_FALSE(opened.empty());
  ASSERT_EQ(opened.back(), '\n');
  std::string page = opened.substr(0, opened.size() - 1);
  EXPECT_EQ(page.find('\n'), std::string::npos) << "opened more than once: " << opened;
  EXPECT_EQ(page, (sb.dir / "home" / ".config" / "Glimmerband" / "glimmerband-open.html").string());
  struct stat st;
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string html = readFile(page).value_or("");
  EXPECT_NE(html.find("http-equiv=\"refresh\" content=\"0;url=" + url + "\""), std::string::npos) << html;
}

std::pair<std::string, int> hostPort(const std::string& url) {
  std::smatch m;
  std::regex_search(url, m, std::regex("http://([0-9.]+):([0-9]+)/"));
  return {m[1], std::stoi(m[2])};
}

std::string tokenOf(const std::string& url) { return url.substr(url.find("?t=") + 3); }

Json apiPost(const std::string& url, const std::string& path, const std::string& body = "{}") {
  auto [host, port] = hostPort(url);
  httplib::Client c(host, port);
  auto r = c.Post(path.c_str(), {{"X-Token", tokenOf(url)}}, body, "application/json");
  if (!r) return nullptr;
  return Json::parse(r->body, nullptr, false);
}

TEST(Startup, ServesAndHandsOverToASecondStart) {
  Sandbox sb("startup-handover");
  Running first(sb);
  std::string url = first.pageUrl();
  ASSERT_FALSE(url.empty()) << first.err;
  EXPECT_EQ(hostPort(url).second, 47613);
  EXPECT_EQ(apiPost(url, "/api/info")["version"], "1.5.0");

  // The second start finds the first, opens its page (with the first's
  // token) and ends without serving.
  Running second(sb);
  // Without a desktop this line is all the user sees.
  EXPECT_EQ(second.waitFor(std::regex("Glimmerband is already running at \\S+")),
            "Glimmerband is already running at " + url)
      << second.err;
  EXPECT_EQ(second.child.wait(), 0);
  // The browser launcher runs on after the second start has ended. It gets
  // a private page that leads to the address, never the address itself.
  for (int i = 0; i < 100 && sb.opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expectPrivateOpenerPage(sb, url);

  // The log starts with the banner and the ffmpeg lines, in order.
  Json log;
  for (int i = 0; i < 50; ++i) {
    log = apiPost(url, "/api/log");
    if (log["lines"].size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(log["lines"].size(), 3u);
  EXPECT_TRUE(log["lines"][0]["s"].get<std::string>().starts_with("Glimmerband 1.5.0 on linux/"));
  EXPECT_TRUE(log["lines"][1]["s"].get<std::string>().starts_with("ffmpeg: "));
  EXPECT_TRUE(log["lines"][2]["s"].get<std::string>().starts_with("ffmpeg version"));

  EXPECT_EQ(apiPost(url, "/api/quit"), Json({{"ok", true}}));
  EXPECT_EQ(first.child.wait(), 0);
}

TEST(Startup, RestartTokenAndUpdatedFromStayOutOfChildren) {
  Sandbox sb("startup-env");
  std::string realFFmpeg = test::ffmpegPath();
  fs::path envDump = sb.dir / "child-env";
  fs::path fake = sb.dir / "ffmpeg-wrapper";
  writeScript(fake, "#!/bin/sh\nenv > \"" + envDump.string() + "\"\nexec \"" + realFFmpeg + "\" \"$@\"\n");
  const std::string token = "0123456789ABCDEF0123456789abcdef";
  Running r(sb, {"VISTROPE_FFMPEG=" + fake.string(), "QX_RESTART_TOKEN=" + token, "QX_UPDATED_FROM=1.4.2"});
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  EXPECT_EQ(tokenOf(url), token);  // kept unchanged, upper case included

  // The version report has run the wrapper once its line is in the log.
  Json log;
  for (int i = 0; i < 100; ++i) {
    log = apiPost(url, "/api/log");
    if (log.dump().find("ffmpeg version") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto env = readFile(envDump);
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("HOME="), std::string::npos);
  EXPECT_EQ(env->find("QX_RESTART_TOKEN"), std::string::npos);
  EXPECT_EQ(env->find("QX_UPDATED_FROM"), std::string::npos);

  bool updated = false;
  for (const auto& l : log["lines"]) updated |= l["s"] == "Updated from 1.4.2 to 1.5.0" && l["k"] == "ok";
  EXPECT_TRUE(updated) << log.dump();
  apiPost(url, "/api/quit");
  EXPECT_EQ(r.child.wait(), 0);
}

TEST(Startup, ModesAndFfmpegSearch) {
  Sandbox sb("startup-modes");
  // No ffmpeg anywhere: the catalogue still prints, serving fails.
  std::vector<std::string> noFFmpeg = {"PATH=" + (sb.dir / "bin").string()};
  {
    Running r(sb, noFFmpeg, {"--venues-json"});
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(r.child.stdoutFd(), buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(r.child.wait(), 0);
    auto j = Json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_array());
    EXPECT_EQ(j.size(), 99u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.substr(0, 4), "[\n {");  // one blank per level
  }
  {
    Running r(sb, noFFmpeg, {"--render", "--venues-json"});
    EXPECT_FALSE(r.waitFor(std::regex("ffmpeg not found: bundled ffmpeg not found")).empty()) << r.err;
    EXPECT_EQ(r.child.wait(), 1);
  }
  // A HAP build beside the chosen ffmpeg is used for HAP and reported.
  fs::path ffdir = sb.dir / "ff";
  fs::create_directories(ffdir);
  fs::create_symlink(test::ffmpegPath(), ffdir / "ffmpeg");
  writeScript(ffdir / "ffmpeg-hap", "#!/bin/sh\nexit 0\n");
  {
    Running r(sb, {"VISTROPE_FFMPEG=" + (ffdir / "ffmpeg").string()}, {"--render"});
    std::string url = r.pageUrl();  // "--render" alone serves the page
    ASSERT_FALSE(url.empty()) << r.err;
    Json log = apiPost(url, "/api/log");
    bool hap = false;
    for (const auto& l : log["lines"]) hap |= l["s"] == "ffmpeg for HAP: " + (ffdir / "ffmpeg-hap").string();
    EXPECT_TRUE(hap) << log.dump();
    apiPost(url, "/api/quit");
    EXPECT_EQ(r.child.wait(), 0);
  }
  // The variable wins even where no ffmpeg could be found otherwise.
  {
    Running r(sb, {noFFmpeg[0], "VISTROPE_FFMPEG=" + (ffdir / "ffmpeg").string()}, {"--render"});
    std::string url = r.pageUrl();
    ASSERT_FALSE(url.empty()) << r.err;
    apiPost(url, "/api/quit");
    EXPECT_EQ(r.child.wait(), 0);
  }
}

// Only an executable regular file named like the program is the program,
// in the bundle's sub-folder or beside the executable; on PATH, a folder
// named like it is passed over.
TEST(FFmpegSearch, OnlyExecutableRegularFilesCount) {
  auto plainFile = [](const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";  // no execute bit
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string found;  // relative to the folder; empty: not found
  } cases[] = {
      {"folder", [](const fs::path& d) { fs::create_directories(d / "ffmpeg"); }, ""},
      {"not_executable_in_folder",
       [&](const fs::path& d) {
         fs::create_directories(d / "ffmpeg");
         plainFile(d / "ffmpeg" / "ffmpeg");
       },
       ""},
      {"not_executable_beside", [&](const fs::path& d) { plainFile(d / "ffmpeg"); }, ""},
      {"program_in_folder",
       [](const fs::path& d) {
         fs::create_directories(d / "ffmpeg");
         writeScript(d / "ffmpeg" / "ffmpeg", "#!/bin/sh\nexit 0\n");
       },
       "ffmpeg/ffmpeg"},
      {"program_beside", [](const fs::path& d) { writeScript(d / "ffmpeg", "#!/bin/sh\nexit 0\n"); },
       "ffmpeg"},
  };
  for (const auto& c : cases) {
    fs::path dir = test::tempDir(std::string("ffmpeg-search-") + c.name);
    c.make(dir);
    auto got = bundledFFmpegIn(dir);
    if (c.found.empty()) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().message, "bundled ffmpeg not found") << c.name;
    } else {
      EXPECT_EQ(got.value_or(got.error().message), (dir / c.found).string()) << c.name;
    }
  }
  fs::path dir = test::tempDir("ffmpeg-search-path");
  fs::create_directories(dir / "bin" / "ffmpeg");
  EXPECT_EQ(findOnPath((dir / "bin" / "ffmpeg").string()), "");
}

// ---- Against local neighbours ----

TEST(HandOver, OnlyOurOwnAddressFormIsOpened) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:47613/?t=" + tok, true},
      {"http://127.0.0.1:47613/?t=0123456789ABCDEF0123456789abcdef", false},
      {"http://127.0.0.1:47613/?t=" + tok + "0", false},
      {"http://127.0.0.1:47613/?t=" + tok.substr(1), false},
      {"http://127.0.0.1:47614/?t=" + tok, false},
      {"http://localhost:47613/?t=" + tok, false},
      {"https://127.0.0.1:47613/?t=" + tok, false},
      {"file:///tmp/evil.html", false},
      {"sftp://evil.example/x", false},
      {"--help", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHandOverUrl(c.url), c.ok) << c.url;
}

// Everything a command writes to its standard output.
std::string outputOf(Child child) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.stdoutFd(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  child.wait();
  return out;
}

// "/hello" gave the page address with its token to any connection, so another
// account took it and read the user's video through the API.
TEST(Neighbours, HelloGivesTheAddressOnlyToTheSameUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "not root, so no client can be run under another account with setpriv";
  Sandbox sb("neighbour-hello");
  Running r(sb);
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  const std::string hello = "http://127.0.0.1:" + std::to_string(hostPort(url).second) + "/hello";
  auto curl = [&](std::vector<std::string> prefix) {
    std::vector<std::string> args = prefix;
    for (const char* a : {"curl", "-s", "--max-time", "10"}) args.push_back(a);
    args.push_back(hello);
    std::string program = args.front();
    args.erase(args.begin());
    auto c = Child::start(program, args, {.pipeStdout = true});
    return c ? Json::parse(outputOf(std::move(*c)), nullptr, false) : Json();
  };
  EXPECT_EQ(curl({"env"}), Json({{"App", "Glimmerband"}, {"URL", url}}));
  Json other = curl({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(other, Json({{"App", "Glimmerband"}}));
  EXPECT_EQ(other.dump().find(tokenOf(url)), std::string::npos);
  apiPost(url, "/api/quit");
  EXPECT_EQ(r.child.wait(), 0);
}

// A program squatting on the port answered "/hello" with addresses of its own
// choosing, and the start passed them to the desktop's opener and ended.
TEST(Neighbours, SquatterAddressesAreNotOpened) {
  const std::string bodies[] = {
      R"({"App":"Glimmerband","URL":"file:///tmp/evil.html"})",
      R"({"App":"Glimmerband","URL":"sftp://evil.example/x"})",
      R"({"App":"Glimmerband","URL":"--help"})",
      R"({"App":"Glimmerband","URL":"http://127.0.0.1:47613/?t=0123456789abcdef0123456789abcdef&x=1"})",
  };
  for (const std::string& body : bodies) {
    App squatterApp;
    Router squatterRoutes(squatterApp);
    squatterRoutes.setPort(47613);
    squatterRoutes.open("/hello", [&body](const ApiRequest&) -> Result<Json> { return Json::parse(body); });
    HttpServer squatter(squatterRoutes);
    // A program left over from another run may hold the port for a while.
    auto bound = squatter.bind("127.0.0.1", 47613);
    for (int i = 0; i < 120 && !bound; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      bound = squatter.bind("127.0.0.1", 47613);
    }
    ASSERT_TRUE(bound) << bound.error().message;
    std::thread serving([&squatter] { (void)squatter.serve(); });
    squatter.waitUntilServing();
    Sandbox sb("neighbour-squatter");
    Running r(sb);
    std::string url = r.pageUrl();
    EXPECT_FALSE(url.empty()) << body << "\n" << r.err;
    if (!url.empty()) {
      EXPECT_NE(hostPort(url).second, 47613);  // a port of its own, as for a foreign program
      EXPECT_EQ(apiPost(url, "/api/info")["version"], "1.5.0");
      apiPost(url, "/api/quit");
    }
    EXPECT_EQ(r.child.wait(), 0);
    EXPECT_EQ(sb.opened(), "") << body;
    squatter.stop();
    serving.join();
  }
}

// The launcher got the address with its token as an argument, which every
// account can read in the process table.
TEST(Neighbours, BrowserIsSentThroughAPrivatePage) {
  Sandbox sb("neighbour-browser");
  std::erase(sb.env, "VISTROPE_NO_BROWSER=1");
  Running r(sb);
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  for (int i = 0; i < 100 && sb.opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expectPrivateOpenerPage(sb, url);
  EXPECT_EQ(sb.opened().find(tokenOf(url)), std::string::npos);
  apiPost(url, "/api/quit");
  EXPECT_EQ(r.child.wait(), 0);
}

// The process's peak resident memory in bytes (VmHWM), 0 when unknown.
size_t peakMemory(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// Opens a loopback connection to `port`; -1 on failure.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Bodies were read whole before the Host and token checks and without a
// cap: 300 MB without a token took 600 MB.
TEST(Neighbours, HugeBodiesAreRefusedWithoutBeingHeld) {
  Sandbox sb("neighbour-body");
  Running r(sb);
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  const int port = hostPort(url).second;
  [[maybe_unused]] const size_t started = peakMemory(r.child.pid());
  constexpr size_t kBody = 300u << 20;
  struct Case {
    std::string token, statusLine;
  } cases[] = {{"", "HTTP/1.1 403 "}, {tokenOf(url), "HTTP/1.1 413 "}};
  for (const auto& c : cases) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Length: " + std::to_string(kBody) + "\r\n";
    if (!c.token.empty()) head += "X-Token: " + c.token + "\r\n";
    head += "\r\n";
    // The whole body is pushed regardless of any reply, as a hostile client
    // would; the reply is read beside it.
    std::thread pusher([fd, head] {
      std::string chunk(1 << 20, 'x');
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      for (size_t sent = 0; sent < kBody; sent += chunk.size())
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    });
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    pusher.join();
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << reply;
  }
  EXPECT_EQ(apiPost(url, "/api/info")["version"], "1.5.0");
  size_t peak = peakMemory(r.child.pid());
  EXPECT_GT(peak, 0u);
#if defined(GB_TEST_ASAN)
  // A sanitizer build carries shadow memory of its own; what counts is that
  // the bodies were not held, so the growth over the start is bounded.
  EXPECT_LT(peak - started, 32u << 20)
      << "peak resident memory grew by " << ((peak - started) >> 20) << " MB";
#else
  EXPECT_LT(peak, 64u << 20) << "peak resident memory " << (peak >> 20) << " MB";
#endif
  apiPost(url, "/api/quit");
  EXPECT_EQ(r.child.wait(), 0);
}

// 600 connections that each sent one header line every 3 s held all the
// connection slots, and "/api/status" got no answer.
TEST(Neighbours, TricklingConnectionsDoNotKeepThePageOut) {
  Sandbox sb("neighbour-trickle");
  // A head deadline far beyond the test's rounds: a status call answered
  // before it can only have been let in by closing a trickling connection,
  // however slow the machine.
  constexpr int kHeadSeconds = 90;
  sb.env.push_back("VISTROPE_HEAD_SECONDS=" + std::to_string(kHeadSeconds));
  Running r(sb);
  std::string url = r.pageUrl();
  ASSERT_FALSE(url.empty()) << r.err;
  const int port = hostPort(url).second;
  std::vector<int> trickling;
  const std::string first = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < 600; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    trickling.push_back(fd);
  }
  EXPECT_EQ(trickling.size(), 600u);
  // Three rounds: a header line on every connection, then a status call.
  for (int round = 0; round < 3; ++round) {
    std::string line = "X-Trickle: " + std::to_string(round) + "\r\n";
    for (int fd : trickling) ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    auto [host, p] = hostPort(url);
    httplib::Client c(host, p);
    c.set_connection_timeout(kHeadSeconds, 0);
    c.set_read_timeout(kHeadSeconds, 0);
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.Post("/api/status", {{"X-Token", tokenOf(url)}}, "{}", "application/json");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res) << "round " << round << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(took, std::chrono::seconds(kHeadSeconds)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  for (int fd : trickling) ::close(fd);
  apiPost(url, "/api/quit");
  EXPECT_EQ(r.child.wait(), 0);
}

}  // namespace
}  // namespace gb
