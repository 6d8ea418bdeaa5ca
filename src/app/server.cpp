#include "app/server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace gb {

struct HttpServer::Impl {
  httplib::Server server;
};

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>()) {
  auto handler = [&router](const httplib::Request& in, httplib::Response& out) {
    ApiRequest req;
    req.method = in.method;
    req.path = in.path;
    req.body = in.body;
    for (const auto& [k, v] : in.headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers.emplace(lower, v);
    }
    for (const auto& [k, v] : in.params) req.query.emplace(k, v);
    Reply r = router.handle(req);
    out.status = r.status;
    for (const auto& [k, v] : r.headers) out.set_header(k, v);
    out.set_content(std::move(r.body), r.contentType);
  };
  // Every route accepts every method.
  auto& s = impl_->server;
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::bind(const std::string& host, int port) {
  if (port == 0) {
    int p = impl_->server.bind_to_any_port(host);
    if (p <= 0) return fail("listen tcp {}:0: cannot bind", host);
    return p;
  }
  if (!impl_->server.bind_to_port(host, port))
    return fail("listen tcp {}:{}: address already in use", host, port);
  return port;
}

Status HttpServer::serve() {
  if (!impl_->server.listen_after_bind()) return fail("http server stopped");
  return {};
}

void HttpServer::waitUntilServing() const {
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() { impl_->server.stop(); }

Result<std::string> getHello(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(3, 0);
  client.set_write_timeout(2, 0);
  auto res = client.Get("/hello");
  if (!res) return fail("{}", httplib::to_string(res.error()));
  return res->body;
}

}  // namespace gb
