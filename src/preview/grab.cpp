#include "preview/grab.h"

#include <unistd.h>

#include <cerrno>

#include "log/writers.h"
#include "process/child.h"
#include "process/stall.h"
#include "util/text.h"

namespace gb {

Result<std::vector<uint8_t>> grabRGB(const std::string& ffmpeg, const std::vector<std::string>& args,
                                     size_t n, std::stop_token stop) {
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-v", "error"};
  full.insert(full.end(), args.begin(), args.end());

  // Declared before the child so it outlives the thread that fills it.
  LimitedBuf errors;
  auto child = Child::start(ffmpeg, full, {.pipeStdout = true, .pipeStderr = true});
  if (!child) return fail("couldn't read a frame: {} ", child.error().message);
  child->drainStderr([&errors](std::string_view chunk) { errors.write(chunk); });
  std::stop_callback onStop(stop, [&child] { child->kill(); });
  StallWatch stalls(child->pid(), [&child] { child->kill(); });

  std::vector<uint8_t> out;
  out.reserve(n);
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = ::read(child->stdoutFd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  int status = child->wait();
  if (out.size() < n) {
    std::string why = status == 0 ? "no frame" : fmt::format("exit status {}", status);
    return fail("couldn't read a frame: {} {}", why, trimSpace(errors.text()));
  }
  out.resize(n);
  return out;
}

}  // namespace gb
