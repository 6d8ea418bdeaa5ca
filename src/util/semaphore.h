// A counting semaphore on a mutex and a condition variable.
//
// std::counting_semaphore is not used: where libstdc++ 12 has no futex to
// wait on (the Windows build), its waits can miss a release and sleep for
// ever. That hung smart renders under wine, with both threads waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace gb {

class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    changed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::ptrdiff_t count_;
};

}  // namespace gb
