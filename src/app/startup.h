// Process entry: picks the mode from the first argument and runs it.
#pragma once

namespace gb {

// Returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace gb
