// Display forms used in log lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace gb {

// A command line for reading (never executed): the program's file name, then
// each argument; long filter graphs are cut, file paths shown as file names,
// and words with blanks or brackets wrapped in double quotes.
std::string cmdLine(const std::string& program, const std::vector<std::string>& args);

// "1.00 GB", "1.0 MB", "2 KB", or "?" when the size can't be read.
std::string humanSize(const std::filesystem::path& path);

}  // namespace gb
