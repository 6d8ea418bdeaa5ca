// A stand-in for the maker's service, for development and tests. It serves
// what one folder holds, signed with its own Ed25519 key:
//
//   venues.json  a venue list payload {"r", "d", "s"}; offered as a "QXV1"
//                envelope to a program whose list is older than "r"
//   update.json  {"v", "n", "d", "p", "file"}: an update offer, always sent
//                (the program decides whether it wants it); "file" names the
//                executable, relative to the folder or absolute, which is
//                gzip-compressed for "/api/update/file"; "p" defaults to
//                "linux-amd64"
//
// Routes: POST "/api/feed", "/api/update/file", "/api/suggest" (suggestions
// are appended to "suggestions.jsonl" in the folder). The folder is read
// again at every request, so it may be changed while the service runs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace gb::standin {

// Ways to misbehave that a well-run service never shows, for tests of the
// program's side.
struct Faults {
  bool upperCaseDigest = false;        // the offer's digest in upper-case hex
  std::string extraBytes{};            // sent after the bytes the offer names
  int fileStatus = 0;                  // when set, "/api/update/file" answers this status...
  std::string fileBody{};              // ...with this body
  int64_t cutAfter = -1;               // drop the connection after this many bytes of the file
  std::function<void()> beforeFile{};  // runs before the file is sent (a test may hold it)
};

class Service {
 public:
  // `seed`: a 32-byte Ed25519 private key; empty makes a new one.
  Service(std::filesystem::path dir, std::string seed = {});
  ~Service();

  // Binds host:port (0: any free port) and serves on a thread of its own.
  // Returns the port, or 0 when it could not bind.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();

  std::string url() const;
  // The public key as the program's build carries it (standard base64).
  std::string publicKey() const;
  std::string seed() const { return seed_; }
  // "TAG.PAYLOAD.SIGNATURE" as the service signs it.
  std::string envelope(std::string_view tag, std::string_view payload) const;

  void setFaults(Faults f);
  int fileRequests() const { return fileRequests_; }

 private:
  struct Offer;
  void feed(const httplib::Request& req, httplib::Response& res);
  void file(const httplib::Request& req, httplib::Response& res);
  void suggest(const httplib::Request& req, httplib::Response& res);
  bool readOffer(Offer& out, std::string& error);

  std::filesystem::path dir_;
  std::string seed_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards faults_, the compressed file cache, suggestions
  Faults faults_;
  std::string cachedKey_, cachedGz_;
  std::atomic<int> fileRequests_{0};
};

// Standard base64 with padding, and the reverse (empty on bad input).
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace gb::standin
