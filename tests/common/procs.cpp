/*
 * Lists the processes whose parent is the test process, from a process snapshot on Windows or from
 * /proc status files elsewhere. childPidsWith then narrows that list to the processes with an
 * exact argument match in /proc/PID/cmdline.
 */
#include "common/procs.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <string>

#include "util/text.h"

namespace gb::test {

#ifdef _WIN32
std::vector<int> childPids() {
  std::vector<int> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    // Only direct children count; grandchildren started by a child have another parent id.
    if (e.th32ParentProcessID != ::GetCurrentProcessId()) continue;
    // A process id is reused; only one still running counts.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID);
    if (!h) continue;
    // With a zero wait, WAIT_TIMEOUT means the process hasn't exited; a process that has exited
    // signals at once and is left out.
    if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) out.push_back(static_cast<int>(e.th32ProcessID));
    ::CloseHandle(h);
  }
  ::CloseHandle(snap);
  return out;
}
#else
std::vector<int> childPids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    // An entry without a readable status file yields no lines and is passed over.
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) {
        // The value after "PPid:" is padded with whitespace, so it is trimmed before being
        // compared as text with this process's id.
        if (trimSpace(std::string_view(line).substr(5)) == self) out.push_back(std::atoi(e->d_name));
        break;
      }
    }
  }
  ::closedir(d);
  return out;
}
#endif

std::vector<int> childPidsWith(const std::string& arg) {
  std::vector<int> out;
  for (int pid : childPids()) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    // cmdline holds the arguments separated by NUL bytes, program name first; reading up to each
    // NUL splits them, and only a whole argument equal to `arg` matches.
    for (std::string a; std::getline(cmdline, a, '\0');) {
      if (a == arg) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace gb::test
