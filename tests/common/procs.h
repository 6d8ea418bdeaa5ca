// What the test process has left running.
#pragma once

#include <string>
#include <vector>

namespace gb::test {

// Process ids whose parent is this process, zombies included: a child that
// was neither killed nor reaped shows up here.
std::vector<int> childPids();

// The child processes that have `arg` among their arguments (to pick one
// of several ffmpeg processes, say the one reading "pipe:0").
std::vector<int> childPidsWith(const std::string& arg);

}  // namespace gb::test
