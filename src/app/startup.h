// Process entry: picks the mode from the first argument and runs it.
#pragma once

#include <string_view>

namespace gb {

// The single-instance hand-over opens only an address of exactly this form:
// "http://127.0.0.1:47613/?t=" and 32 lower-case hexadecimal digits.
bool isHandOverUrl(std::string_view url);

// Returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace gb
