/*
 * The router, server and client are built on a loopback port the system picks. The server runs on
 * its own thread, and destruction stops the server and then joins that thread.
 */
#include "common/local_api.h"

#include <cstdlib>

#include "app/routes.h"
#include "common/net.h"

namespace gb::test {

namespace {

int bindAny(HttpServer& server) {
  // Port 0 asks the system for a free port, and bind returns the port it got.
  auto p = server.bind("127.0.0.1", 0);
  if (!p) std::abort();  // no loopback port: no API test can run
  return *p;
}

}  // namespace

LocalApi::LocalApi(App& app)
    : app_(app),
      router(app),
      server_(std::make_unique<HttpServer>(router)),
      port(bindAny(*server_)),
      client("127.0.0.1", port) {
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(kReplyWaitSeconds, 0);
  app_.pageUrl = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + app_.token;
  router.setPort(port);
  registerRoutes(router, app_);
  serving_ = std::thread([this] { (void)server_->serve(); });
  // This blocks until the server thread is serving, so a test's first request doesn't race the
  // start of the listener.
  server_->waitUntilServing();
}

LocalApi::~LocalApi() {
  server_->stop();
  serving_.join();
}

std::pair<int, Json> LocalApi::post(const std::string& path, const std::string& body) {
  auto r = client.Post(path.c_str(), {{"X-Token", app_.token}}, body, "application/json");
  if (!r) return {0, nullptr};
  // The third argument makes parsing not throw on a body that isn't JSON.
  return {r->status, Json::parse(r->body, nullptr, false)};
}

}  // namespace gb::test
