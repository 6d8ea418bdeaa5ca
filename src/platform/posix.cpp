// Linux: paths, program names and the same-user check.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/platform.h"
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
    return fail(ErrorKind::Invalid, "path in $XDG_CONFIG_HOME is relative");
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(ErrorKind::NotFound, "neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> executable() {
  // /proc/self/exe resolves links already; the "unresolved" path the
  // executable folder needs is the same here, as there are no hard links
  // to distinguish it on a normal install.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failBecause(ErrorKind::Io, "readlink /proc/self/exe", ec.message());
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

namespace {

// Looks the connection up in one of the kernel's tables (/proc/net/tcp or
// tcp6): the row whose local end is the peer's port and whose remote end is
// our port, both on loopback, carries the peer socket's owner.
std::optional<uid_t> peerOwner(const char* table, int localPort, int peerPort) {
  auto text = readFile(table);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the column names
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string line(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    char localAddr[64], remAddr[64];
    unsigned lport = 0, rport = 0, uid = 0;
    if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %63[0-9A-Fa-f]:%x %*x %*s %*s %*s %u", localAddr,
                    &lport, remAddr, &rport, &uid) != 5) {
      continue;
    }
    // Loopback is 127.0.0.1 in the kernel's byte order, alone (tcp) or
    // mapped into IPv6 (tcp6).
    auto loopback = [](std::string_view a) {
      return a == "0100007F" || a == "0000000000000000FFFF00000100007F";
    };
    if (static_cast<int>(lport) == peerPort && static_cast<int>(rport) == localPort && loopback(localAddr) &&
        loopback(remAddr)) {
      return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

}  // namespace

bool peerIsSameUser(int localPort, int peerPort) {
  if (localPort <= 0 || peerPort <= 0) return false;
  auto owner = peerOwner("/proc/net/tcp", localPort, peerPort);
  if (!owner) owner = peerOwner("/proc/net/tcp6", localPort, peerPort);
  return owner && *owner == ::geteuid();
}

}  // namespace gb::platform
