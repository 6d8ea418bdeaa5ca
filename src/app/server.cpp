#include "app/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gb {

namespace {

// Connections served at once. Far above what the page opens; a flood beyond
// it waits for a free slot instead of exhausting the process.
constexpr int kMaxConnections = 512;
// Connections the system may hold for us until they are accepted. The
// library asks for 5, so that a burst of requests saw refused or delayed
// connects while the accept loop started their threads.
constexpr int kBacklog = 512;

// Serves every connection on a thread of its own, so that probes and previews
// that take seconds never hold up the page's status and log polls (a fixed
// pool would queue them behind the slow calls).
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mu_);
      slotFree_.wait(lock, [this] { return running_ < kMaxConnections; });
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lock(mu_);
      --running_;
      // Under the lock: shutdown() may destroy this queue as soon as it sees 0.
      slotFree_.notify_all();
    }).detach();
  }

  // The server is closing; connections end at their next read. Returns once
  // the last one has, as they use the server.
  void shutdown() override {
    std::unique_lock lock(mu_);
    slotFree_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable slotFree_;
  int running_ = 0;
};

// True when the request carries no body: without Content-Length and without
// Transfer-Encoding a request's body is empty (RFC 9112, section 6.3).
bool withoutBody(const httplib::Request& in) {
  return !in.has_header("Content-Length") && !in.has_header("Transfer-Encoding");
}

}  // namespace

struct HttpServer::Impl {
  httplib::Server server;
  int listenFd = -1;  // the socket the library made for listening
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
  auto& s = impl_->server;
  s.new_task_queue = [] { return new ThreadPerConnection; };
  s.set_socket_options([impl = impl_.get()](socket_t sock) {
    httplib::default_socket_options(sock);
    impl->listenFd = sock;
  });
  // The library reads the body of a POST, PUT or PATCH without a length until
  // the client closes, and answers 400 when its read times out first; such a
  // request has no body, so it is answered before that read.
  s.set_pre_routing_handler([handler](const httplib::Request& in, httplib::Response& out) {
    if (!withoutBody(in)) return httplib::Server::HandlerResponse::Unhandled;
    handler(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every route accepts every method.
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
    ::listen(impl_->listenFd, kBacklog);  // a second listen() only raises the backlog
    return p;
  }
  if (!impl_->server.bind_to_port(host, port))
    return fail("listen tcp {}:{}: address already in use", host, port);
  ::listen(impl_->listenFd, kBacklog);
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
