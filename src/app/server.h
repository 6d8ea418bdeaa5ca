// The loopback HTTP/1.1 listener. Each connection is served on its own thread
// and its requests handed to the Router; nothing else here knows about
// routes.
//
// Against local neighbours: a request head must arrive whole within a few
// seconds and is capped in size; the Router decides from the head alone
// (Host, token, declared body length) before any body byte is read, so a
// refused request costs no memory; bodies are capped; when every connection
// slot is taken, the connection waiting longest for its head makes room.
#pragma once

#include <memory>
#include <string>

#include "app/router.h"
#include "util/result.h"

namespace gb {

class HttpServer {
 public:
  explicit HttpServer(const Router& router);
  ~HttpServer();

  // Binds to host:port; port 0 lets the system choose. Returns the port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop() or a failure; returns only then.
  Status serve();
  // Returns once serve() has started accepting.
  void waitUntilServing() const;
  // Makes serve() return once the connections being served have ended.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET "http://127.0.0.1:<port>/hello" with a time limit of a few seconds.
// Returns the reply's body, or an error when nothing answered.
Result<std::string> getHello(int port);

}  // namespace gb
