#include "preview/grab.h"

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

  auto read = readAll(child->stdoutFd());
  std::vector<uint8_t> out;
  if (read) out.assign(read->begin(), read->end());
  int status = child->wait();
  if (out.size() < n) {
    std::string why = status == 0 ? "no frame" : fmt::format("exit status {}", status);
    return fail("couldn't read a frame: {} {}", why, trimSpace(errors.text()));
  }
  out.resize(n);
  return out;
}

}  // namespace gb
