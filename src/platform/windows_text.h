// UTF-8 ⇄ UTF-16 for the Windows files of the platform and process layers:
// the program speaks UTF-8, the system's W functions UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace gb::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a GetLastError() value, lower-case first letter,
// without the trailing line end.
std::string systemErrorText(unsigned long code);

}  // namespace gb::platform
