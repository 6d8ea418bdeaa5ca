/*
 * Builds the display strings used in log lines. cmdLine shortens an ffmpeg-style argument list for
 * reading, and humanSize shows a file's size in binary units.
 */
#include "log/format.h"

#include <fmt/format.h>

#include <filesystem>

#include "util/text.h"

namespace gb {

std::string cmdLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = std::string(pathBase(program));
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Only the value after -filter_complex or -vf is cut, to its first 400 characters, with the
    // full length noted.
    if (i > 0 && (args[i - 1] == "-filter_complex" || args[i - 1] == "-vf") && a.size() > 400) {
      a = fmt::format("{}… ({} characters)", a.substr(0, 400), a.size());
    }
    // An argument with a slash or backslash, no '=', and more than 3 characters is treated as a
    // path and cut to its base name.
    if (a.find_first_of("/\\") != std::string::npos && a.find('=') == std::string::npos && a.size() > 3) {
      a = std::string(pathBase(a));
    }
    if (a.find_first_of(" ;[]'\"") != std::string::npos) a = "\"" + a + "\"";
    out += ' ';
    out += a;
  }
  return out;
}

std::string humanSize(const std::filesystem::path& path) {
  std::error_code ec;
  auto bytes = std::filesystem::file_size(path, ec);
  if (ec) return "?";
  // printf rounding (half to even on the binary value) matches the display rule.
  double size = static_cast<double>(bytes);
  // For example, 1,572,864 bytes gives "1.5 MB"; anything under 1 MiB, including 0, is shown in
  // KB.
  if (bytes >= (uintmax_t{1} << 30)) return fmt::format("{:.2f} GB", size / 1073741824.0);
  if (bytes >= (uintmax_t{1} << 20)) return fmt::format("{:.1f} MB", size / 1048576.0);
  return fmt::format("{:.0f} KB", size / 1024.0);
}

}  // namespace gb
