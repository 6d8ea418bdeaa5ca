/*
 * Answers each request in two steps: admit judges the head alone (Host, token, path, declared body
 * size) before any body is read, then handle builds the reply, and both start with the Host check.
 * Frame routes need the token, mark the app as seen and turn an operation's error into a logged
 * 400; open routes skip all three; raw routes check the token and reply themselves. A "/" that is
 * no route gets the page, with the policy computed once in page().
 */
#include "app/router.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "log/log.h"
#include "util/envelope.h"
#include "util/text.h"

namespace gb {

namespace {

// Value of an entry with the key, or an empty string when there is none, so an absent header or
// parameter reads like an empty one.
template <class Map>
std::string firstOf(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The page's Content-Security-Policy: nothing may be loaded from or sent to
// anywhere but this server, and only the page's own inline scripts (named by
// their SHA-256) may run, so text that slips into the document cannot.
std::string pagePolicy(const std::string& html) {
  std::string scripts;
  const std::string open = "<script>", close = "</script>";
  // Only the exact tag "<script>" counts, and the search resumes after each closing tag.
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    at += open.size();
    size_t end = html.find(close, at);
    // An unclosed script ends the scan and gets no hash in the policy.
    if (end == std::string::npos) break;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(html.data() + at, end - at, digest, &len, EVP_sha256(), nullptr);
    scripts += " 'sha256-" + encodeBase64Std({reinterpret_cast<const char*>(digest), len}) + "'";
    at = end + close.size();
  }
  return "default-src 'none'; script-src" + (scripts.empty() ? std::string(" 'none'") : scripts) +
         "; style-src 'unsafe-inline'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action "
         "'none'; "
         "frame-ancestors 'none'";
}

}  // namespace

std::string ApiRequest::header(const std::string& lowerName) const { return firstOf(headers, lowerName); }
std::string ApiRequest::param(const std::string& name) const { return firstOf(query, name); }

void Router::page(std::string html) {
  pagePolicy_ = pagePolicy(html);
  page_ = std::move(html);
}
void Router::open(const std::string& path, JsonOp op) {
  // Registering a path again replaces its earlier route, kind included.
  routes_[path] = Route{Kind::Open, std::move(op), {}};
}
void Router::api(const std::string& path, JsonOp op) {
  routes_[path] = Route{Kind::Frame, std::move(op), {}};
}
void Router::raw(const std::string& path, RawOp op) { routes_[path] = Route{Kind::Raw, {}, std::move(op)}; }

// routes_ is a std::map, so the paths come out sorted.
std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, route] : routes_) out.push_back(path);
  return out;
}

Reply Router::jsonReply(int status, const Json& value) {
  return Reply{status, "application/json", dumpLine(value), {{"Cache-Control", "no-store"}}};
}

Reply Router::plainError(int status, const std::string& text) {
  return Reply{status, "text/plain; charset=utf-8", text + "\n", {{"X-Content-Type-Options", "nosniff"}}};
}

bool Router::authorized(const ApiRequest& req) const {
  std::string presented = req.header("x-token");
  // A non-empty header wins; the query value t is read only when the header is missing or empty.
  if (presented.empty()) presented = req.param("t");
  // An empty app token refuses every request, and a length mismatch fails before any bytes are
  // compared.
  const std::string& token = app_.token;
  // Constant-time comparison: the time taken must not tell how much of a
  // guessed token was right.
  return !token.empty() && presented.size() == token.size() &&
         CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

bool Router::hostAllowed(const ApiRequest& req) const {
  // The Host value must carry the port: with port 8080, "LOCALHOST:8080" passes after
  // lower-casing, "localhost" alone does not.
  std::string host = toLower(req.header("host"));
  std::string port = std::to_string(port_);
  return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
}

Reply Router::frame(const ApiRequest& req, const JsonOp& op) const {
  if (!authorized(req)) return plainError(403, "forbidden");
  // Only requests that passed the token check mark the app as seen.
  app_.touch(Clock::now());
  Result<Json> r = op(req);
  if (!r) {
    // The log names the call without its prefix: "/api/probe" logs as "probe".
    std::string name = req.path.starts_with("/api/") ? req.path.substr(5) : req.path;
    logf("err", "{}: {}", name, r.error().message);
    return jsonReply(400, Json{{"error", r.error().message}});
  }
  return jsonReply(200, *r);
}

std::optional<Reply> Router::admit(const ApiRequest& head, uint64_t bodyLength) const {
  if (!hostAllowed(head)) return plainError(403, "forbidden");
  auto it = routes_.find(head.path);
  // An unknown path other than "/" is 404 before any token check; "/" itself needs no token.
  if (it == routes_.end()) {
    if (head.path != "/") return plainError(404, "404 page not found");
  } else if (it->second.kind != Kind::Open && !authorized(head)) {
    return plainError(403, "forbidden");
  }
  // Size is checked last, so an unauthorised request gets 403 rather than 413; the limit is
  // 8388608 bytes, and 8388609 is refused.
  if (bodyLength > kMaxRequestBody) return plainError(413, "request body too large");
  return std::nullopt;
}

Reply Router::handle(const ApiRequest& req) const {
  if (!hostAllowed(req)) return plainError(403, "forbidden");
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    if (req.path != "/") return plainError(404, "404 page not found");
    return Reply{200,
                 "text/html; charset=utf-8",
                 page_,
                 {{"Cache-Control", "no-store"}, {"Content-Security-Policy", pagePolicy_}}};
  }
  const Route& route = it->second;
  switch (route.kind) {
    case Kind::Open: {
      Result<Json> r = route.json(req);
      // An open route's error still goes out as a 400 JSON error, but unlogged and without marking
      // the app as seen.
      return jsonReply(r ? 200 : 400, r ? *r : Json{{"error", r.error().message}});
    }
    case Kind::Frame:
      return frame(req, route.json);
    case Kind::Raw:
      if (!authorized(req)) return plainError(403, "forbidden");
      return route.rawOp(req);
  }
  return plainError(404, "404 page not found");
}

}  // namespace gb
