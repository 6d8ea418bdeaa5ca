#include "app/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/net.h"
#include "util/files.h"
#include "util/text.h"
#include "util/thread_safety.h"

namespace gb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections served at once. Far above what the page opens. When all are
// taken, the one that has waited longest for its request head is closed to
// make room, so a flood of idle or trickling connections cannot keep the
// page's own calls out; only connections whose requests are being worked on
// make a newcomer wait.
constexpr int kMaxConnections = 512;
// Connections the system may hold for us until they are accepted.
constexpr int kBacklog = 512;
// The whole request head (request line and headers) must arrive within this
// time, counted from the connection's start or the end of its previous
// reply; a connection that trickles its head is closed, so slow clients
// cannot hold every slot. Also the idle limit of a kept-alive connection.
// 5 s, or the seconds VISTROPE_HEAD_SECONDS sets: tests of what happens
// before the deadline set one that a slow machine can't reach by chance.
SteadyClock::duration headTime() {
  static const auto limit = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(envSeconds("VISTROPE_HEAD_SECONDS", 5)));
  return limit;
}
constexpr size_t kMaxHead = 64 * 1024;
// A body that is allowed in must arrive within this time.
constexpr auto kBodyTime = std::chrono::seconds(30);
// A reply the client does not read in this time ends the connection.
constexpr int kSendTimeoutSec = 30;

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query "+" also stands for a blank.
std::string decodeUrl(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// One accepted connection: buffered reads against a deadline, whole writes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Reads until `buf_` holds a full head ("\r\n\r\n") or the deadline,
  // the size cap or the end of the stream. Returns the head's length
  // including the blank line, 0 at a clean end before any byte, -1 on
  // timeout, -2 when too large, -3 on a broken stream.
  long readHead(SteadyClock::time_point deadline) {
    size_t searched = 0;
    for (;;) {
      size_t at = buf_.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
      if (at != std::string::npos) return at + 4 > kMaxHead ? -2 : static_cast<long>(at + 4);
      searched = buf_.size();
      if (buf_.size() > kMaxHead) return -2;
      int got = fill(deadline);
      if (got == 0) return buf_.empty() ? 0 : -3;
      if (got < 0) return got == -1 ? -1 : -3;
    }
  }

  // Reads exactly `n` bytes into `out` (after what is buffered).
  bool readExact(size_t n, std::string& out, SteadyClock::time_point deadline) {
    while (buf_.size() < n) {
      if (fill(deadline) <= 0) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  // One line ending in CRLF (without it), for chunked bodies.
  bool readLine(std::string& line, SteadyClock::time_point deadline) {
    for (;;) {
      size_t at = buf_.find("\r\n");
      if (at != std::string::npos) {
        line.assign(buf_, 0, at);
        buf_.erase(0, at + 2);
        return true;
      }
      if (buf_.size() > 4096) return false;
      if (fill(deadline) <= 0) return false;
    }
  }

  std::string takeHead(size_t n) {
    std::string head = buf_.substr(0, n);
    buf_.erase(0, n);
    return head;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n = platform::sendSome(fd_, data.data(), data.size());
      if (n < 0 && platform::socketInterrupted()) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // After a refusal: the client may still be sending a body we will not
  // read. Closing with unread data would reset the connection and could
  // lose the reply, so what arrives is read and dropped for a moment.
  void lingerAndClose() {
    platform::shutdownSocket(fd_, platform::kShutWrite);
    auto until = SteadyClock::now() + std::chrono::seconds(1);
    char scratch[16384];
    size_t dropped = 0;
    while (dropped < (64u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) break;
      pollfd p = platform::pollEntry(fd_, POLLIN);
      if (platform::pollSockets(&p, 1, static_cast<int>(left)) <= 0) break;
      long n = platform::recvSome(fd_, scratch, sizeof scratch);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

 private:
  // >0 bytes read, 0 end of stream, -1 deadline passed, -3 error.
  int fill(SteadyClock::time_point deadline) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return -1;
      pollfd p = platform::pollEntry(fd_, POLLIN);
      int r = platform::pollSockets(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && !platform::socketInterrupted()) return -3;
      if (r <= 0) continue;
      char chunk[16384];
      long n = platform::recvSome(fd_, chunk, sizeof chunk);
      if (n < 0 && platform::socketInterrupted()) continue;
      if (n < 0) return -3;
      if (n == 0) return 0;
      buf_.append(chunk, static_cast<size_t>(n));
      return 1;
    }
  }

  int fd_;
  std::string buf_;
};

std::string formatReply(const Reply& r, bool keepAlive, bool headOnly) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n", r.body.size());
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!headOnly) out += r.body;
  return out;
}

struct Head {
  ApiRequest req;
  std::string version;
};

// Parses the request line and the header lines. False for a malformed head.
bool parseHead(std::string_view text, Head& h) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  h.req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = std::string(line.substr(sp2 + 1));
  if (!h.version.starts_with("HTTP/1.") || h.req.method.empty() || target.empty()) return false;

  size_t q = target.find('?');
  h.req.path = decodeUrl(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      size_t eq = pair.find('=');
      if (!pair.empty()) {
        h.req.query.emplace(decodeUrl(pair.substr(0, eq), true), eq == std::string_view::npos
                                                                     ? std::string()
                                                                     : decodeUrl(pair.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    if (eol == std::string_view::npos) eol = text.size();
    line = text.substr(0, eol);
    text.remove_prefix(std::min(text.size(), eol + 2));
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A name with blanks or a folded line is refused (RFC 9112, 5.1, 5.2).
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t')
      return false;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    h.req.headers.emplace(toLower(name), std::string(trimSpace(line.substr(colon + 1))));
  }
  return true;
}

// Reads a chunked body of at most `cap` bytes. Nothing when it is malformed,
// too long or late; `tooLarge` tells the two apart.
std::optional<std::string> readChunked(Connection& c, size_t cap, SteadyClock::time_point deadline,
                                       bool& tooLarge) {
  std::string body, line;
  for (;;) {
    if (!c.readLine(line, deadline)) return std::nullopt;
    size_t size = 0;
    size_t i = 0;
    for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
      if (size > cap) break;
      size = size * 16 + static_cast<size_t>(hexValue(line[i]));
    }
    if (i == 0) return std::nullopt;
    if (size > cap || body.size() + size > cap) {
      tooLarge = true;
      return std::nullopt;
    }
    if (size == 0) break;
    if (!c.readExact(size, body, deadline)) return std::nullopt;
    if (!c.readLine(line, deadline) || !line.empty()) return std::nullopt;
  }
  // Trailer fields, up to the blank line.
  for (int n = 0; n < 64; ++n) {
    if (!c.readLine(line, deadline)) return std::nullopt;
    if (line.empty()) return body;
  }
  return std::nullopt;
}

std::optional<uint64_t> parseLength(const std::string& v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  void serveConnection(int fd);

  const Router& router;
  int listenFd = -1;
  int port = 0;
  int wake[2] = {-1, -1};  // written by stop() to end the accept loop
  std::atomic<bool> serving{false};

  Mutex mu;
  std::condition_variable_any changed;
  int running GUARDED_BY(mu) = 0;
  std::set<int> open GUARDED_BY(mu);  // connections being served, for stop()
  // Connections waiting for a request head, by when they began waiting.
  std::map<int, SteadyClock::time_point> waiting GUARDED_BY(mu);
};

void HttpServer::Impl::serveConnection(int fd) {
  Connection conn(fd);
  platform::setSendTimeout(fd, kSendTimeoutSec);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);

  auto refuse = [&](const Reply& r, bool headOnly) {
    conn.writeAll(formatReply(r, false, headOnly));
    conn.lingerAndClose();
  };

  for (;;) {
    {
      MutexLock lock(mu);
      waiting[fd] = SteadyClock::now();
    }
    long headLen = conn.readHead(SteadyClock::now() + headTime());
    {
      MutexLock lock(mu);
      waiting.erase(fd);
    }
    if (headLen == -2) {
      refuse(Router::plainError(431, "request head too large"), false);
      return;
    }
    if (headLen <= 0) return;  // closed, too slow or broken: nothing to answer
    Head h;
    if (!parseHead(conn.takeHead(static_cast<size_t>(headLen)), h)) {
      refuse(Router::plainError(400, "bad request"), false);
      return;
    }
    ApiRequest& req = h.req;
    req.localPort = ntohs(local.sin_port);
    req.remotePort = ntohs(peer.sin_port);
    const bool headOnly = req.method == "HEAD";

    // The body's framing, then the decision from the head alone: no byte of
    // a body is read for a request that will be refused.
    std::string te = toLower(req.header("transfer-encoding"));
    bool chunked = false;
    std::optional<uint64_t> length = 0;
    if (!te.empty()) {
      if (te != "chunked" || req.headers.count("content-length") > 0) {
        refuse(Router::plainError(te == "chunked" ? 400 : 501, "unsupported transfer encoding"), headOnly);
        return;
      }
      chunked = true;
    } else if (req.headers.count("content-length") > 0) {
      auto range = req.headers.equal_range("content-length");
      length = parseLength(range.first->second);
      for (auto it = range.first; it != range.second && length; ++it)
        if (parseLength(it->second) != length) length.reset();
      if (!length) {
        refuse(Router::plainError(400, "bad content length"), headOnly);
        return;
      }
    }
    if (auto no = router.admit(req, chunked ? 0 : *length)) {
      refuse(*no, headOnly);
      return;
    }
    if (equalFold(req.header("expect"), "100-continue") && (chunked || *length > 0)) {
      if (!conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    auto bodyDeadline = SteadyClock::now() + kBodyTime;
    if (chunked) {
      bool tooLarge = false;
      auto body = readChunked(conn, kMaxRequestBody, bodyDeadline, tooLarge);
      if (!body) {
        if (tooLarge) refuse(Router::plainError(413, "request body too large"), headOnly);
        return;
      }
      req.body = std::move(*body);
    } else if (*length > 0 && !conn.readExact(static_cast<size_t>(*length), req.body, bodyDeadline)) {
      return;
    }

    std::string connection = toLower(req.header("connection"));
    bool keepAlive = h.version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                             : connection.find("keep-alive") != std::string::npos;
    Reply r = router.handle(req);
    if (!conn.writeAll(formatReply(r, keepAlive, headOnly)) || !keepAlive) return;
  }
}

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {
  if (!platform::makeWakePair(impl_->wake)) impl_->wake[0] = impl_->wake[1] = -1;
}

HttpServer::~HttpServer() {
  if (impl_->listenFd >= 0) platform::closeSocket(impl_->listenFd);
  for (int fd : impl_->wake)
    if (fd >= 0) platform::closeWake(fd);
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  if (impl_->listenFd >= 0) {
    platform::closeSocket(impl_->listenFd);
    impl_->listenFd = -1;
  }
  int fd = platform::newTcpSocket();
  if (fd < 0)
    return failBecause(ErrorKind::Io, fmt::format("listen tcp {}:{}", host, port),
                       platform::socketErrorText());
  platform::setListenerReuse(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    platform::closeSocket(fd);
    return fail(ErrorKind::Invalid, "listen tcp {}:{}: not an IPv4 address", host, port);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
    std::string err = platform::socketErrorText();
    platform::closeSocket(fd);
    return failBecause(ErrorKind::Busy, fmt::format("listen tcp {}:{}", host, port), err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  return impl_->port;
}

Status HttpServer::serve() {
  Impl& s = *impl_;
  if (s.listenFd < 0) return fail(ErrorKind::Internal, "http server: not listening");
  if (s.wake[0] < 0) return fail(ErrorKind::Internal, "http server: no wake-up pipe");
  s.serving = true;
  Status outcome;
  for (;;) {
    pollfd p[2] = {platform::pollEntry(s.listenFd, POLLIN), platform::pollEntry(s.wake[0], POLLIN)};
    if (platform::pollSockets(p, 2, -1) < 0) {
      if (platform::socketInterrupted()) continue;
      outcome = failBecause(ErrorKind::Io, "http server", platform::socketErrorText());
      break;
    }
    if (p[1].revents) break;  // stop()
    if (!(p[0].revents & POLLIN)) continue;
    int fd = platform::acceptSocket(s.listenFd);
    if (fd < 0) {
      // A connection that went away before it was accepted, or a passing
      // shortage of descriptors: the listener itself is fine.
      if (platform::acceptShortOfDescriptors()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      MutexLock lock(s.mu);
      if (s.running >= kMaxConnections && !s.waiting.empty()) {
        auto oldest = std::min_element(s.waiting.begin(), s.waiting.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        // Its thread sees the end of the stream and ends; the descriptor
        // stays open until then, so the number cannot be reused meanwhile.
        platform::shutdownSocket(oldest->first, platform::kShutBoth);
        s.waiting.erase(oldest);
      }
      s.changed.wait(lock, [&s] {
        s.mu.assertHeld();
        return s.running < kMaxConnections;
      });
      ++s.running;
      s.open.insert(fd);
    }
    std::thread([&s, fd] {
      s.serveConnection(fd);
      MutexLock lock(s.mu);
      s.open.erase(fd);
      platform::closeSocket(fd);
      --s.running;
      // Under the lock: stop() may end the server as soon as it sees 0.
      s.changed.notify_all();
    }).detach();
  }
  // Connections end at their next read; wait for them, as they use the
  // router and this object.
  MutexLock lock(s.mu);
  for (int fd : s.open) platform::shutdownSocket(fd, platform::kShutBoth);
  s.changed.wait(lock, [&s] {
    s.mu.assertHeld();
    return s.running == 0;
  });
  s.serving = false;
  return outcome;
}

void HttpServer::waitUntilServing() const {
  while (!impl_->serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
  if (impl_->wake[1] >= 0) platform::wake(impl_->wake[1]);
}

Result<std::string> getHello(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(3, 0);
  client.set_write_timeout(2, 0);
  auto res = client.Get("/hello");
  if (!res) return fail(ErrorKind::Unavailable, httplib::to_string(res.error()));
  return res->body;
}

}  // namespace gb
