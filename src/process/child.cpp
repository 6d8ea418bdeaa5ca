#include "process/child.h"

#include <optional>

#include "process/stall.h"

namespace gb {

Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args,
                            std::stop_token stop, bool watchProgress) {
  auto child = Child::start(program, args, {.pipeStdout = true, .pipeStderr = true});
  if (!child) return std::unexpected(child.error());
  Captured c;
  child->drainStderr([&c](std::string_view s) { c.err.append(s); });
  std::stop_callback onStop(stop, [&] { child->kill(); });
  std::optional<StallWatch> watch;
  if (watchProgress) watch.emplace(child->pid(), [&] { child->kill(); });
  if (auto out = readAll(child->stdoutFd())) c.out = std::move(*out);
  c.status = child->wait();
  c.stalled = watch && watch->stalled();
  return c;
}

}  // namespace gb
