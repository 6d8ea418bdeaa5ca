// Lock annotations that clang's -Wthread-safety checks at compile time:
// which mutex guards which member, and which functions need it held. They
// expand to nothing for other compilers.
//
// std::mutex carries no annotations in libstdc++, so guarded state uses the
// thin Mutex and MutexLock below instead.
#pragma once

#include <mutex>

#if defined(__clang__)
#define GB_TSA(x) __attribute__((x))
#else
#define GB_TSA(x)
#endif

#define CAPABILITY(x) GB_TSA(capability(x))
#define SCOPED_CAPABILITY GB_TSA(scoped_lockable)
#define GUARDED_BY(x) GB_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) GB_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) GB_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) GB_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) GB_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) GB_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) GB_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GB_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) GB_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) GB_TSA(lock_returned(x))
#define ASSERT_CAPABILITY(x) GB_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS GB_TSA(no_thread_safety_analysis)

namespace gb {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it can't see
  // it: in a condition variable's predicate, which runs under the lock.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; may let it go and take it again in between
// (it is a lock a condition_variable_any can wait with).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a Mutex already locked (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (locked_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    locked_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    locked_ = false;
  }

 private:
  Mutex& mu_;
  bool locked_ = true;
};

}  // namespace gb
