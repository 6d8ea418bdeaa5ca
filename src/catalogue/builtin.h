// The catalogue of known venue screens that the program carries.
#pragma once

#include <string>
#include <vector>

#include "catalogue/screen.h"

namespace gb {

// The 99 built-in records, in catalogue order. Made on first use and never
// changed afterwards, so it may be read from any thread without a lock.
const std::vector<Screen>& builtinScreens();

// The built-in catalogue as "--venues-json" prints it: a JSON array indented
// by one blank per level, followed by one line feed.
std::string venuesJsonText();

}  // namespace gb
