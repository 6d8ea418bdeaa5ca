// The desktop services the program starts other programs for: the browser,
// the open-file dialog and the file manager. They sit above process/, which
// the rest of platform/ sits below.
#pragma once

#include <string>

#include "util/result.h"

namespace gb::platform {

// Opens a web address in the user's browser without waiting for it; fails
// only when the launcher cannot be started (or, where the address is handed
// over through a file, that file cannot be written). The address never
// appears on a command line, where every account could read it in the
// process table.
Status openBrowser(const std::string& url);

// The native open-file dialog. Returns the chosen path, or an empty text when
// the user cancelled; fails with "file dialog failed: %v", of kind
// Unavailable when no dialog program is installed and NoDisplay when there
// is no desktop to show it on.
Result<std::string> pickFile();

// Shows the file in the file manager with the file selected where the file
// manager supports it; fails only when nothing could be started.
Status reveal(const std::string& path);

// The file manager's name as the page shows it on "Show in …" buttons.
std::string fileManagerName();

}  // namespace gb::platform
