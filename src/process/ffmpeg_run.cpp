#include "process/ffmpeg_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "log/format.h"
#include "log/log.h"
#include "log/writers.h"
#include "process/child.h"
#include "process/watchdog.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kLogEvery = std::chrono::seconds(2);
constexpr size_t kTailLines = 6;

// The whole text as a number; false for "N/A" and the like.
bool parseNumber(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

ProgressReader::ProgressReader(double total, ProgressFn progress, Clock::time_point start)
    : total_(total), progress_(std::move(progress)), lastLog_(start) {}

void ProgressReader::line(std::string_view line, Clock::time_point now) {
  size_t eq = line.find('=');
  std::string_view key = line.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : trimSpace(line.substr(eq + 1));
  auto it = table_.find(key);
  if (it == table_.end()) {
    table_.emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }

  double v = 0;
  if ((key == "out_time_us" || key == "out_time_ms") && parseNumber(value, v) && v > maxOutUs_) {
    maxOutUs_ = v;
    ++advances_;
  }
  if (key == "frame" && parseNumber(value, v) && v > maxFrame_) {
    maxFrame_ = v;
    ++advances_;
  }
  if ((key == "out_time_us" || key == "out_time_ms") && total_ > 0 && parseNumber(value, v)) {
    // Both keys count microseconds.
    double fraction = v / 1e6 / total_;
    if (fraction >= 0 && progress_) progress_(std::min(fraction, 1.0));
  }

  if (key == "progress" && (now - lastLog_ > kLogEvery || value == "end")) {
    auto text = [&](const char* k) -> std::string_view {
      auto f = table_.find(std::string_view(k));
      return f == table_.end() ? std::string_view() : std::string_view(f->second);
    };
    double outTime = 0;
    if (!parseNumber(text("out_time_us"), outTime)) outTime = 0;
    logf("ff", "frame={} fps={} speed={} time={:.1f}s of {:.1f}s", text("frame"), text("fps"), text("speed"),
         std::max(0.0, outTime) / 1e6, total_);
    lastLog_ = now;
  }
}

std::string errorTail(std::string_view kept) {
  std::string_view s = trimSpace(kept);
  size_t start = s.size();  // the line feed before the earliest line kept so far
  for (size_t i = 0; i < kTailLines; ++i) {
    size_t nl = start == 0 ? std::string_view::npos : s.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(s);
    start = nl;
  }
  return std::string(s.substr(start + 1));
}

void FailureCause::write(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find_first_of("\r\n");
    if (nl == std::string_view::npos) {
      // A line longer than any ffmpeg message is cut; only its start counts.
      partial_.append(chunk.substr(0, kMaxLine - std::min(kMaxLine, partial_.size())));
      return;
    }
    if (partial_.empty()) {
      take(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, std::min(nl, kMaxLine - std::min(kMaxLine, partial_.size()))));
      take(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

std::string FailureCause::line() const {
  if (cause_.empty() && !partial_.empty()) {
    FailureCause last = *this;
    last.take(partial_);
    return last.cause_;
  }
  return cause_;
}

void FailureCause::take(std::string_view line) {
  if (!cause_.empty()) return;
  // The system's and ffmpeg's own wording of the causes a user can act on.
  static constexpr std::string_view kCauses[] = {
      "No space left on device",
      "Permission denied",
      "Invalid data found when processing input",
      "No such file or directory",
  };
  for (std::string_view c : kCauses) {
    if (line.find(c) != std::string_view::npos) {
      cause_ = trimSpace(line);
      return;
    }
  }
}

std::string failureText(std::string_view kept, std::string_view cause) {
  std::string tail = errorTail(kept);
  if (cause.empty()) return tail;
  std::string_view rest = tail;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (trimSpace(rest.substr(0, nl)) == cause) return tail;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return tail.empty() ? std::string(cause) : fmt::format("{}\n{}", cause, tail);
}

std::string stalledMessage(std::chrono::milliseconds limit, double reached, double total) {
  const double secs = static_cast<double>(limit.count()) / 1000;
  const std::string waited = secs >= 10 ? fmt::format("{:.0f}s", secs) : fmt::format("{:.1f}s", secs);
  const std::string at =
      total > 0 ? fmt::format("at {:.1f}s of {:.1f}s", reached, total) : fmt::format("at {:.1f}s", reached);
  return fmt::format("ffmpeg stopped making progress (nothing new for {} {}), so it was ended", waited, at);
}

Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total) {
  return runFFmpeg(std::move(stop), ffmpeg, args, progress, total, stallLimit(1920 * 1080));
}

Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total, std::chrono::milliseconds stallAfter) {
  logf("cmd", cmdLine(ffmpeg, args));

  // Declared before the child so it outlives the thread that feeds it.
  LineLogger errors("ff");
  FailureCause cause;
  auto child = Child::start(ffmpeg, args, {.pipeStdout = true, .pipeStderr = true});
  if (!child) return std::unexpected(child.error());
  child->drainStderr([&errors, &cause](std::string_view chunk) {
    errors.write(chunk);
    cause.write(chunk);
  });
  std::stop_callback onStop(stop, [&child] { child->kill(); });
  // Killing the child ends the reading below: its output pipe closes.
  Watchdog watchdog(stallAfter, [&child] { child->kill(); });

  ProgressReader reader(total, progress, ProgressReader::Clock::now());
  int64_t seen = 0;
  int fd = child->stdoutFd();
  std::string pending;
  char buf[16384];
  bool parsing = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!parsing) continue;  // a line too long ended the parsing; keep the pipe drained
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending.data() + from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      reader.line(line, ProgressReader::Clock::now());
    }
    if (reader.advances() != seen) {
      seen = reader.advances();
      watchdog.alive();
    }
    pending.erase(0, from);
    if (pending.size() > kMaxLine) {
      parsing = false;
      pending.clear();
    }
  }
  if (parsing && !pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    reader.line(line, ProgressReader::Clock::now());
  }

  int status = child->wait();
  if (status == 0) return {};
  if (stop.stop_requested()) return fail("cancelled");
  if (watchdog.fired()) return fail("{}", stalledMessage(watchdog.limit(), reader.outSeconds(), total));
  // The error reader has been joined by wait(), so the kept tail is complete.
  return fail("ffmpeg failed: {}", failureText(errors.text(), cause.line()));
}

}  // namespace gb
