// Diagnostic lines on standard error, each prefixed with the local date and
// time ("2026/12/16 05:45:38 ..."). Not the activity log.
#pragma once

#include <string_view>

namespace gb {

void stdLog(std::string_view line);

// Writes the line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view line);

}  // namespace gb
