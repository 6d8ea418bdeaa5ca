// The route table and the common frame every API call runs in.
//
// Every request first passes the Host check (only the listener's own
// loopback names are served, so a foreign web page cannot reach the API
// through DNS rebinding), then the route's own rules: the page and "/hello"
// are open, everything under /api/ needs the access token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

struct ApiRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::multimap<std::string, std::string> query;
  // The connection's two loopback ports (0 when not known), by which the
  // platform can tell who opened it.
  int localPort = 0;
  int remotePort = 0;

  std::string header(const std::string& lowerName) const;
  std::string param(const std::string& name) const;
};

// The largest request body any route takes; a request declaring more is
// answered 413 without its body being read.
inline constexpr uint64_t kMaxRequestBody = 8u << 20;

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON operation: the request in, a value to send (null for none) or an
// error for the page.
using JsonOp = std::function<Result<Json>(const ApiRequest&)>;
// A raw operation (pictures): runs after the token check, replies itself.
using RawOp = std::function<Reply(const ApiRequest&)>;

class Router {
 public:
  explicit Router(App& app) : app_(app) {}

  // The port the listener is bound to; the Host check accepts only it.
  void setPort(int port) { port_ = port; }

  void page(std::string html);                    // "/" and every unmatched path
  void open(const std::string& path, JsonOp op);  // no token, no lastSeen
  void api(const std::string& path, JsonOp op);   // token + JSON frame
  void raw(const std::string& path, RawOp op);    // token, raw reply

  // The decision from the request head alone, before any body is read: a
  // reply refusing the request (Host, token, unknown path, a declared body
  // longer than kMaxRequestBody), or nothing to go on and read the body.
  std::optional<Reply> admit(const ApiRequest& head, uint64_t bodyLength) const;

  Reply handle(const ApiRequest& req) const;

  // The paths of every registered route, sorted.
  std::vector<std::string> paths() const;

  bool authorized(const ApiRequest& req) const;
  bool hostAllowed(const ApiRequest& req) const;

  static Reply jsonReply(int status, const Json& value);
  static Reply plainError(int status, const std::string& text);

 private:
  enum class Kind { Open, Frame, Raw };
  struct Route {
    Kind kind;
    JsonOp json;
    RawOp rawOp;
  };
  Reply frame(const ApiRequest& req, const JsonOp& op) const;

  App& app_;
  int port_ = 0;
  std::string page_;
  std::string pagePolicy_;
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace gb
