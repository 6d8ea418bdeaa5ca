// The program's route table.
#pragma once

#include "app/app.h"
#include "app/router.h"

namespace gb {

void registerRoutes(Router& router, App& app);

// The operations of the shell itself.
Json infoReply();
Result<Json> diagLog(const ApiRequest& req);
Result<Json> quit(App& app);
Result<Json> pick(App& app);
Result<Json> revealFile(const ApiRequest& req);

}  // namespace gb
