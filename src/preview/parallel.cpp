/*
 * Worker threads take indices from a shared atomic counter until it passes n. The jthreads join
 * when `tasks` is destroyed, so the call returns only after every fn(i) has run.
 */
#include "preview/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace gb {

void forEachParallel(size_t n, const std::function<void(size_t)>& fn) {
  size_t workers = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::jthread> tasks;
  for (size_t w = 0; w < workers; ++w)
    tasks.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
}

}  // namespace gb
