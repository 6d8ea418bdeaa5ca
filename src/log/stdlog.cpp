/*
 * Timestamps each diagnostic line and writes it whole to standard error. fatal also flushes every
 * stream and exits at once with status 1.
 */
#include "log/stdlog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/system.h"

namespace gb {

void stdLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  platform::localTime(now, local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out.append(line);
  // A newline is added only when one is missing.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view line) {
  stdLog(line);
  // _Exit skips the usual flushing, so all open streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace gb
