/*
 * Answers three POST routes from the files in dir_. The feed route signs the venue list and the
 * update offer as "TAG.PAYLOAD.SIGNATURE" envelopes with an Ed25519 key made from seed_. The file
 * route streams the gzip-compressed executable that update.json names, and the suggest route
 * appends request bodies to a file. readOffer is shared by feed and file, so both agree on
 * version, platform, size and digest; it keeps the last compressed executable in
 * cachedKey_/cachedGz_ under mu_. Each request copies faults_ under mu_, so a test may change them
 * while the server thread runs.
 */
#include "standin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace gb::standin {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Unpadded URL-safe base64: trailing '=' are stripped and '+' and '/' become '-' and '_', so two
// bytes encode as three characters instead of four.
std::string base64Url(std::string_view bytes) {
  std::string s = base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Reads in binary so the executable's bytes arrive unchanged; false only when the file can't be
// opened.
bool readWhole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// One-shot compression: the output buffer is sized from deflateBound plus a margin so that a
// single Z_FINISH call can hold the whole stream, and it is then cut to total_out.
std::string gzip(std::string_view data) {
  z_stream z{};
  // 31: a gzip header and trailer. The fastest level keeps a large
  // executable quick to serve.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Lower-case hex, high nibble first, two digits per byte; for example byte 0xA7 gives "a7", and a
// SHA-256 digest gives 64 characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

void replyJson(httplib::Response& res, int status, const Json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// A request body as JSON, null when it is none.
Json bodyOf(const httplib::Request& req) { return Json::parse(req.body, nullptr, false); }

// Gives an empty string for a non-object, a missing key or a non-string value, so callers can't
// tell these from an empty member.
std::string textMember(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

}  // namespace

// Four characters per started group of three bytes, plus one for the terminator EVP_EncodeBlock
// writes; 32 bytes need 44 characters and a 45-byte buffer.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts each '=' as a zero byte, so the padding is taken off its count: 44
// characters with one '=' decode to 33, leaving 32.
std::string unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct Service::Offer {
  Json info;       // {"v", "n", "d", "p", "z", "h"}
  std::string gz;  // the compressed executable
};

// Any seed that is not 32 bytes, empty included, is replaced with random bytes, which main saves
// through seed(); routes are registered here so they exist before start.
Service::Service(fs::path dir, std::string seed) : dir_(std::move(dir)), seed_(std::move(seed)) {
  if (seed_.size() != 32) {
    seed_.assign(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(seed_.data()), 32);
  }
  server_.Post("/api/feed", [this](const httplib::Request& q, httplib::Response& r) { feed(q, r); });
  server_.Post("/api/update/file", [this](const httplib::Request& q, httplib::Response& r) { file(q, r); });
  server_.Post("/api/suggest", [this](const httplib::Request& q, httplib::Response& r) { suggest(q, r); });
}

Service::~Service() { stop(); }

// With port 0 the bound port is whatever bind_to_any_port chose; on failure port_ stays 0 and no
// thread is started.
int Service::start(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
  } else {
    port_ = server_.bind_to_port(host, port) ? port : 0;
  }
  if (port_ <= 0) return port_ = 0;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() before the listener runs would be lost.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// Also run by the destructor; after a join the thread is no longer joinable, so a second call
// skips the join.
void Service::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Service::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The public half derived from seed_: 32 raw bytes as 44 characters of standard base64.
std::string Service::publicKey() const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed_.data()), seed_.size()),
      EVP_PKEY_free);
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
  return base64(raw);
}

// The signature covers the tag, the dot and the encoded payload, not the raw payload, so a checker
// must verify the text before the last dot; Ed25519 takes no digest, hence the null one.
std::string Service::envelope(std::string_view tag, std::string_view payload) const {
  std::string message = std::string(tag) + "." + base64Url(payload);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed_.data()), seed_.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return message + "." + base64Url(sig);
}

void Service::setFaults(Faults f) {
  std::lock_guard lock(mu_);
  faults_ = std::move(f);
}

// False with an empty error means update.json is absent, which feed treats as no offer; an error
// is set for a bad document or an unreadable executable.
bool Service::readOffer(Offer& out, std::string& error) {
  std::string text;
  if (!readWhole(dir_ / "update.json", text)) return false;
  Json u = Json::parse(text, nullptr, false);
  if (!u.is_object()) {
    error = "update.json is not a JSON object";
    return false;
  }
  fs::path file = textMember(u, "file");
  if (file.is_relative()) file = dir_ / file;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  auto mtime = fs::last_write_time(file, ec);
  if (ec) {
    error = "can't read " + file.string();
    return false;
  }
  // Path, size and modification time, such as "/d/app|1048576|<ticks>"; changing either number
  // forces a new compression.
  std::string key =
      file.string() + "|" + std::to_string(size) + "|" + std::to_string(mtime.time_since_epoch().count());
  bool upper;
  {
    std::lock_guard lock(mu_);
    upper = faults_.upperCaseDigest;
    // Only the copy happens under the lock, so compression of a large file never holds up other
    // requests.
    if (key == cachedKey_) out.gz = cachedGz_;
  }
  if (out.gz.empty()) {
    std::string raw;
    if (!readWhole(file, raw)) {
      error = "can't read " + file.string();
      return false;
    }
    out.gz = gzip(raw);
    std::lock_guard lock(mu_);
    cachedKey_ = key;
    cachedGz_ = out.gz;
  }
  // The digest and "z" describe the compressed bytes exactly as served.
  std::string h = sha256Hex(out.gz);
  if (upper)
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string p = textMember(u, "p");
  out.info = Json{{"v", textMember(u, "v")},
                  {"n", textMember(u, "n")},
                  {"d", u.value("d", int64_t{0})},
                  {"p", p.empty() ? "linux-amd64" : p},
                  {"z", static_cast<int64_t>(out.gz.size())},
                  {"h", h}};
  return true;
}

// The venue list is sent only when its "r" exceeds the request's "venues" text read as a number; a
// missing or non-numeric value counts as 0. With "5", r 7 is sent and r 5 is not. An offer error
// answers 500 even when the venue list is ready.
void Service::feed(const httplib::Request& req, httplib::Response& res) {
  Json q = bodyOf(req);
  if (!q.is_object()) return replyJson(res, 400, {{"error", "the request is not JSON"}});
  Json reply = Json::object();
  std::string text;
  if (readWhole(dir_ / "venues.json", text)) {
    Json doc = Json::parse(text, nullptr, false);
    long have = std::atol(textMember(q, "venues").c_str());
    if (doc.is_object() && doc.value("r", 0L) > have) reply["venues"] = envelope("QXV1", doc.dump());
  }
  Offer offer;
  std::string error;
  if (readOffer(offer, error)) {
    reply["update"] = envelope("QXU1", offer.info.dump());
  } else if (!error.empty()) {
    return replyJson(res, 500, {{"error", error}});
  }
  replyJson(res, 200, reply);
}

// Counted before any fault, so fileRequests includes requests that a fault answers; beforeFile
// runs on the copy without the lock, so a test blocking in it doesn't hold mu_.
void Service::file(const httplib::Request& req, httplib::Response& res) {
  ++fileRequests_;
  Faults f;
  {
    std::lock_guard lock(mu_);
    f = faults_;
  }
  if (f.beforeFile) f.beforeFile();
  if (f.fileStatus != 0) {
    res.status = f.fileStatus;
    res.set_content(f.fileBody, "text/plain");
    return;
  }
  Json q = bodyOf(req);
  Offer offer;
  std::string error;
  if (!readOffer(offer, error)) return replyJson(res, 404, {{"error", "there's no update to download"}});
  std::string v = textMember(q, "v"), p = textMember(q, "platform");
  if (v != textMember(offer.info, "v") || p != textMember(offer.info, "p")) {
    return replyJson(res, 404, {{"error", "there's no update " + v + " for " + p}});
  }
  // The shared body keeps the bytes alive after the handler returns, and the announced length
  // includes extraBytes. With cutAfter 1000 on a 5000-byte body, 1000 bytes go out, then the next
  // call returns false.
  auto body = std::make_shared<std::string>(offer.gz + f.extraBytes);
  size_t cut = f.cutAfter >= 0 ? static_cast<size_t>(f.cutAfter) : body->size();
  res.set_content_provider(body->size(), "application/gzip",
                           [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;  // drops the connection
                             // At most 64 KiB per call, and never past the cut.
                             size_t n = std::min({length, cut - offset, size_t{1} << 16});
                             sink.write(body->data() + offset, n);
                             return true;
                           });
}

void Service::suggest(const httplib::Request& req, httplib::Response& res) {
  Json q = bodyOf(req);
  if (!q.is_object()) return replyJson(res, 400, {{"error", "the request is not JSON"}});
  {
    // The lock keeps lines from simultaneous requests apart; each line is one JSON object.
    std::lock_guard lock(mu_);
    std::ofstream(dir_ / "suggestions.jsonl", std::ios::app) << q.dump() << "\n";
  }
  replyJson(res, 200, {{"ok", true}});
}

}  // namespace gb::standin
