#include "service/hooks.h"

#include "service/feed.h"

namespace gb {

// Self-update is not part of this version yet: no update is ever pending.
bool installPendingUpdate() { return false; }
void notePendingUpdate() {}

void noteUpdatedFrom(const std::string& version) {
  feed().setFeed([&](FeedStatus& s) { s.Updated = version; });
}

void startFeedLoop() { feed().startLoop(); }

}  // namespace gb
