// The conversion job as the page sees it.
#pragma once

namespace gb {

struct JobState {
  bool running = false;
};

}  // namespace gb
