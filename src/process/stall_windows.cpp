#include <windows.h>

#include <condition_variable>
#include <mutex>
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

StallWatch::StallWatch(pid_t pid, std::function<void()> onStall, std::chrono::milliseconds limit)
    : thread_([this, pid, onStall = std::move(onStall), limit](std::stop_token stop) {
        HANDLE process =
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (!process) return;
        struct Close {
          HANDLE h;
          ~Close() { ::CloseHandle(h); }
        } close{process};
        std::mutex mu;
        std::condition_variable_any wake;
        std::string last = progressMark(process);
        auto since = std::chrono::steady_clock::now();
        std::unique_lock lock(mu);
        while (!wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
          std::string now = progressMark(process);
          if (now.empty()) return;  // ended
          if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - since >= limit) {
            stalled_ = true;
            onStall();
            return;
          }
        }
      }) {}

}  // namespace gb
