// What the test process has left running.
#pragma once

#include <vector>

namespace gb::test {

// Process ids whose parent is this process, zombies included: a child that
// was neither killed nor reaped shows up here.
std::vector<int> childPids();

}  // namespace gb::test
