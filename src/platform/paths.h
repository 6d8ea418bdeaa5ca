// The program's own folders and executable path.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace gb {

// The per-user configuration folder: the user configuration directory joined
// with "Glimmerband". Does not create it.
Result<std::filesystem::path> configDir();

// The executable's own path with links resolved. Computed on the first call
// and cached (an error too), so later renames of the file don't change it.
Result<std::filesystem::path> exePath();

}  // namespace gb
