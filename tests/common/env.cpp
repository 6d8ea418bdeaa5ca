/*
 * Each variable's earlier value is saved before it is set, and the destructor replays those
 * records backwards to restore or remove each variable.
 */
#include "common/env.h"

#include <cstdlib>

#include "platform/system.h"

namespace gb::test {

void ScopedEnv::set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  // A variable that was unset is saved as nullopt, so it is removed afterwards rather than left
  // set to an empty value.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  platform::setEnv(name.c_str(), value.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Put back in reverse, so a name set twice ends as it began.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      platform::setEnv(it->first.c_str(), it->second->c_str());
    } else {
      platform::unsetEnv(it->first.c_str());
    }
  }
}

#ifdef _WIN32
ScopedTempFolder::ScopedTempFolder(const std::string& dir)
    : ScopedEnv({{"TMPDIR", dir}, {"TMP", dir}, {"TEMP", dir}}) {}
#else
ScopedTempFolder::ScopedTempFolder(const std::string& dir) : ScopedEnv("TMPDIR", dir) {}
#endif

}  // namespace gb::test
