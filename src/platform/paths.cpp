/*
 * Derives the program's own paths from the platform layer: its folder under the user configuration
 * directory, and the canonical executable path, computed once in a function-local static whose
 * initialisation is thread-safe.
 */
#include "platform/paths.h"

#include "platform/platform.h"

namespace gb {

Result<std::filesystem::path> configDir() {
  auto dir = platform::userConfigDir();
  if (!dir) return dir;
  return *dir / "Glimmerband";
}

Result<std::filesystem::path> exePath() {
  static const Result<std::filesystem::path> cached = []() -> Result<std::filesystem::path> {
    auto p = platform::executable();
    if (!p) return p;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(*p, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    return resolved;
  }();
  return cached;
}

}  // namespace gb
