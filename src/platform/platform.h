// The platform layer: everything that differs between Linux and Windows.
// posix.cpp / desktop_posix.cpp implement it here; the Windows files there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace gb::platform {

// Names for the banner and the update tag: "linux", "amd64", "linux-amd64".
const char* osName();
const char* archName();
std::string platformTag();

// The user configuration directory ($XDG_CONFIG_HOME or ~/.config), without
// the program's folder; fails when it cannot be named.
Result<std::filesystem::path> userConfigDir();

// The running executable as the system reports it (links not resolved).
Result<std::filesystem::path> executable();

// This process's command-line arguments after the program name, as a
// relaunch passes them on.
Result<std::vector<std::string>> processArgs();

// Where the user may move the program's folder so it can update itself, as
// the message that says it can't names it.
const char* updatableFolderName();

// Program file names: "ffmpeg" and "ffmpeg-hap" here, with ".exe" on Windows.
const char* ffmpegName();
const char* ffmpegHapName();
const char* exeSuffix();

// True when the loopback TCP connection between this process's `localPort`
// and the peer's `peerPort` was opened by a process of the same user as this
// one; false when it was not or that cannot be told.
bool peerIsSameUser(int localPort, int peerPort);

}  // namespace gb::platform
