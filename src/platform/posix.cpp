// Linux: paths, program names and the browser.
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "process/child.h"
#include "util/files.h"

namespace gb::platform {

const char* osName() { return "linux"; }

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string platformTag() { return std::string(osName()) + "-" + archName(); }

Result<std::filesystem::path> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    std::filesystem::path p = xdg;
    if (p.is_absolute()) return p;
    return fail("path in $XDG_CONFIG_HOME is relative");
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> executable() {
  // /proc/self/exe resolves links already; the "unresolved" path the
  // executable folder needs is the same here, as there are no hard links
  // to distinguish it on a normal install.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("readlink /proc/self/exe: {}", ec.message());
  return p;
}

Result<std::vector<std::string>> processArgs() {
  auto raw = readFile("/proc/self/cmdline");
  if (!raw) return std::unexpected(raw.error());
  // NUL-terminated arguments, the program name first.
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

const char* updatableFolderName() { return "your home folder"; }

const char* ffmpegName() { return "ffmpeg"; }
const char* ffmpegHapName() { return "ffmpeg-hap"; }
const char* exeSuffix() { return ""; }

Status openBrowser(const std::string& url) {
  // xdg-open hands the address to the desktop's browser and may wait for
  // it, so it is started detached and reaped on a thread of its own.
  auto child = Child::start("xdg-open", {url}, {.dieWithParent = false});
  if (!child) return std::unexpected(child.error());
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace gb::platform
