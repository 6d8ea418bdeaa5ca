/*
 * Moves a Child, closes its pipe ends and reads its stderr on a thread; runCapture combines these:
 * stderr drains on the reader thread while this thread reads stdout to its end, a stop request or
 * the optional watchdog can kill the child, and wait() then joins the reader.
 */
#include "process/child.h"

#include <cerrno>
#include <optional>

#include "platform/fileio.h"
#include "process/watchdog.h"

namespace gb {

namespace {

void closeOwned(int& fd) {
  if (fd >= 0) platform::closeFd(fd);
  fd = -1;
}

}  // namespace

// The source keeps -1 descriptors, no pid or process and a null mutex, so its destructor and
// kill() do nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      fd3_(std::exchange(o.fd3_, -1)),
      errReader_(std::move(o.errReader_)),
      mu_(std::move(o.mu_)),
      reaped_(o.reaped_),
      status_(o.status_),
      signal_(o.signal_),
      process_(std::exchange(o.process_, nullptr)),
      job_(std::exchange(o.job_, nullptr)) {}

void Child::closeStdin() { closeOwned(in_); }
void Child::closeStdout() { closeOwned(out_); }
void Child::closeFd3() { closeOwned(fd3_); }

void Child::drainStderr(std::function<void(std::string_view)> sink) {
  // err_ becomes -1 so only the thread closes this descriptor, at end of file or on a read error.
  int fd = std::exchange(err_, -1);
  errReader_ = std::thread([fd, sink = std::move(sink)] {
    char buf[16384];
    for (;;) {
      ssize_t n = platform::readFd(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink(std::string_view(buf, static_cast<size_t>(n)));
    }
    platform::closeFd(fd);
  });
}

void Child::growPipes(int bytes) {
  for (int fd : {in_, out_})
    if (fd >= 0) growPipe(fd, bytes);
}

Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args,
                            std::stop_token stop, bool watchProgress) {
  auto child = Child::start(program, args, {.pipeStdout = true, .pipeStderr = true});
  if (!child) return std::unexpected(child.error());
  Captured c;
  child->drainStderr([&c](std::string_view s) { c.err.append(s); });
  // Declared after `child`, so this callback and the watchdog are gone before the child is
  // destroyed.
  std::stop_callback onStop(stop, [&] { child->kill(); });
  std::optional<Watchdog> watch;
  if (watchProgress)
    watch.emplace(
        noProgressLimit(), [&] { child->kill(); }, [&] { return child->activityMark(); });
  if (auto out = readAll(child->stdoutFd())) c.out = std::move(*out);
  c.status = child->wait();
  c.stalled = watch && watch->fired();
  return c;
}

}  // namespace gb
