// Environment variables changed for one test and put back after it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
