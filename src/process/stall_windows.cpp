#include <windows.h>

#include <string>

#include "process/stall.h"

namespace gb {

namespace {

// The child's counters of read and write operations and bytes and of
// processor time, as one text; empty once the process has gone.
std::string progressMark(HANDLE process) {
  if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return {};
  IO_COUNTERS io{};
  FILETIME created, exited, kernel, user;
  if (!::GetProcessIoCounters(process, &io) || !::GetProcessTimes(process, &created, &exited, &kernel, &user))
    return {};
  return std::to_string(io.ReadTransferCount) + ";" + std::to_string(io.WriteTransferCount) + ";" +
         std::to_string(io.ReadOperationCount) + ";" + std::to_string(io.WriteOperationCount) + ";" +
         std::to_string(kernel.dwLowDateTime) + ";" + std::to_string(kernel.dwHighDateTime) + ";" +
         std::to_string(user.dwLowDateTime) + ";" + std::to_string(user.dwHighDateTime);
}

}  // namespace

ProgressProbe::ProgressProbe(pid_t pid)
    : handle_(
          ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {}

ProgressProbe::~ProgressProbe() {
  if (handle_) ::CloseHandle(handle_);
}

std::string ProgressProbe::mark() const { return handle_ ? progressMark(handle_) : std::string(); }

}  // namespace gb
