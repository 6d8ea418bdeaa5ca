// The program's route table.
#pragma once

#include "app/app.h"
#include "app/router.h"

namespace gb {

void registerRoutes(Router& router, App& app);

// The operations of the shell itself.
Json infoReply(const App& app);
Result<Json> diagLog(const ApiRequest& req);
Result<Json> quit(App& app);
Result<Json> pick(App& app);
Result<Json> revealFile(const ApiRequest& req);

// The preview routes: the handlers decode the request and shape the reply.
Result<Json> preview(App& app, const ApiRequest& req);
Reply previewImage(App& app, const ApiRequest& req);
Reply thumb(App& app, const ApiRequest& req);

}  // namespace gb
