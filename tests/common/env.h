// Environment variables changed for one test and put back after it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// GB_TEST_ASAN and GB_TEST_TSAN are defined in builds with AddressSanitizer
// or ThreadSanitizer: GCC says so with __SANITIZE_*__, clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define GB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GB_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define GB_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GB_TEST_TSAN 1
#endif
#endif

namespace gb::test {

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::string& name, const std::string& value);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the system's temporary folder at `dir`: TMPDIR, and on Windows
// TMP and TEMP, which it reads instead.
class ScopedTempFolder : public ScopedEnv {
 public:
  explicit ScopedTempFolder(const std::string& dir);
};

}  // namespace gb::test
