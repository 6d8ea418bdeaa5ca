// Small text helpers used across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace gb {

// Case-insensitive equality for ASCII letters (UTF-8 bytes compare as is).
bool equalFold(std::string_view a, std::string_view b);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimSpace(std::string_view s);

// A number in its shortest decimal form: 25, 29.97, 12.5.
std::string shortNum(double v);

// Double-quoted with backslash escapes, as messages quote user input.
std::string quoted(std::string_view s);

std::string toLower(std::string_view s);

// The first character upper-cased (ASCII), as errors are shown on the page.
std::string upperFirst(std::string s);

}  // namespace gb
