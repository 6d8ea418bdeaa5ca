// What a file dialog program's run gives, the same for every system's
// dialog (zenity, kdialog, PowerShell).
#pragma once

#include <string>

#include "process/child.h"
#include "util/result.h"

namespace gb::platform {

// The chosen path from a dialog that exited with status 0 (a byte-order
// mark and surrounding white space removed), or "file dialog failed: exit
// status N[: what it said]" for any other status.
Result<std::string> dialogChoice(const Captured& run);

}  // namespace gb::platform
