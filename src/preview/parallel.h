// Spreading independent preview work over the machine's cores.
#pragma once

#include <cstddef>
#include <functional>

namespace gb {

// Runs fn(0) … fn(n − 1), on as many threads as the machine has cores (at
// most n); each call must touch only its own results.
void forEachParallel(size_t n, const std::function<void(size_t)>& fn);

}  // namespace gb
