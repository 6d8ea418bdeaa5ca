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

// A whole decimal number text that is finite and at least 0 ("25", "29.97"),
// as the command lines read numbers.
bool readNumberText(std::string_view s, double& out);

// The positive number of seconds the environment variable `name` sets (the
// test settings of limits), or `fallback`.
double envSeconds(const char* name, double fallback);

// The last element of a path, split at either kind of slash.
std::string_view pathBase(std::string_view path);

// The extension with its dot: from the last "." that no slash or backslash
// follows; empty when there is none.
std::string_view pathExtension(std::string_view path);

// Decodes the code point at `s[i]` and moves `i` past it. Bytes that do not
// form UTF-8 (overlong forms and surrogates included) give U+FFFD one byte
// at a time. REQUIRES: i < s.size().
char32_t nextCodePoint(std::string_view s, size_t& i);

// The first character upper-cased (ASCII), as errors are shown on the page.
std::string upperFirst(std::string s);

}  // namespace gb
