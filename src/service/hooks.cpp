/*
 * Forwards start-up calls to the process-wide `updater()` and `feed()`; `noteUpdatedFrom` stores
 * the version in the feed state through `setFeed`.
 */
#include "service/hooks.h"

#include "service/feed.h"
#include "service/update.h"

namespace gb {

bool installPendingUpdate() { return updater().installPendingUpdate(); }
void notePendingUpdate() { updater().notePendingUpdate(); }

void noteUpdatedFrom(const std::string& version) {
  feed().setFeed([&](FeedStatus& s) { s.Updated = version; });
}

void startFeedLoop() { feed().startLoop(); }

}  // namespace gb
