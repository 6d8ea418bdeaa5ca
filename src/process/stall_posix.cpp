#include <fmt/format.h>

#include <sstream>
#include <string>

#include "process/stall.h"
#include "util/files.h"

namespace gb {

namespace {

// The child's counters of bytes read and written and of processor ticks, as
// one text; empty once the process has gone.
std::string progressMark(pid_t pid) {
  auto io = readFile(fmt::format("/proc/{}/io", pid));
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!io || !stat) return {};
  std::string mark;
  std::istringstream lines(*io);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("rchar:") || line.starts_with("wchar:")) mark += line + ";";
  // utime and stime are fields 14 and 15, counted after the ")" that ends
  // the command name (which may itself hold blanks).
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  std::string f;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) mark += f + ";";
  return mark;
}

}  // namespace

ProgressProbe::ProgressProbe(pid_t pid) : pid_(pid) {}
ProgressProbe::~ProgressProbe() = default;
std::string ProgressProbe::mark() const { return progressMark(pid_); }

}  // namespace gb
