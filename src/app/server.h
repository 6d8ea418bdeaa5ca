// The loopback HTTP listener. Each connection is served on its own thread and
// handed to the Router; nothing else here knows about routes.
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
  // Returns once serve() has started accepting; stop() before that point
  // would be lost.
  void waitUntilServing() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET "http://127.0.0.1:<port>/hello" with a time limit of a few seconds.
// Returns the reply's body, or an error when nothing answered.
Result<std::string> getHello(int port);

}  // namespace gb
