// Start-up's view of the feed and update machinery.
#pragma once

#include <string>

namespace gb {

// Installs an update downloaded in an earlier run; true when the new
// version was put in place and started (this process should then end).
bool installPendingUpdate();

// Records a pending, newer update offer in the feed state so the page can
// offer a restart.
void notePendingUpdate();

// Records the version this run was updated from.
void noteUpdatedFrom(const std::string& version);

// Starts the background loop that asks the maker's service for venue lists
// and update offers. Does nothing when the build names no service.
void startFeedLoop();

}  // namespace gb
