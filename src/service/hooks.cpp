#include "service/hooks.h"

namespace gb {

// The service feed and self-update are not part of this build yet: no
// update is ever pending and the feed loop has nothing to ask.
bool installPendingUpdate() { return false; }
void notePendingUpdate() {}
void noteUpdatedFrom(const std::string&) {}
void startFeedLoop() {}

}  // namespace gb
