// The program's real router and listener on a system-chosen loopback port,
// serving one App for a test.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/router.h"
#include "app/server.h"
#include "util/json.h"

namespace gb::test {

class LocalApi {
 public:
  // Registers the program's routes for `app` (whose token must be set) and
  // starts serving. Further routes may be added before the first request.
  explicit LocalApi(App& app);
  ~LocalApi();

 private:
  App& app_;  // first: everything below is built from it

 public:
  Router router;

 private:
  std::unique_ptr<HttpServer> server_;

 public:
  int port = 0;
  httplib::Client client;

  // POSTs `body` with the token in "X-Token"; the reply's status and JSON
  // (null when the body isn't JSON; status 0 when nothing answered).
  std::pair<int, Json> post(const std::string& path, const std::string& body = "{}");

 private:
  std::thread serving_;
};

}  // namespace gb::test
