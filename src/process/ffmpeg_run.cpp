/*
 * Runs one ffmpeg child process, passes its standard output to the caller as frames, progress or
 * text, and turns its error output into a failure message. FFmpegRun::start places all run state
 * on the heap and starts the child with piped streams. It registers a drain callback that feeds
 * each error chunk to the logger or the bounded buffer, to FailureCause, and optionally to a whole
 * copy. It also arms a stop callback and an optional watchdog, both of which kill the child. Each
 * successful read or write tells the watchdog the run is alive. finish() closes stdin, drains the
 * outputs, reaps the child and classifies the end, which status() turns into a Status using
 * failureText, isNoiseLine and errorTail.
 */
#include "process/ffmpeg_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "log/format.h"
#include "log/log.h"
#include "log/writers.h"
#include "process/child.h"
#include "process/watchdog.h"
#include "util/text.h"

namespace gb {

namespace {

// Bound on an unfinished line: FailureCause cuts a longer line to this length, and readProgress
// stops parsing once unparsed text exceeds it.
constexpr size_t kMaxLine = 64 * 1024;
// Least gap between two progress log lines; a block ending in "progress=end" is logged regardless.
constexpr auto kLogEvery = std::chrono::seconds(2);
constexpr size_t kTailLines = 6;

// The whole text as a number; false for "N/A" and the like.
bool parseNumber(std::string_view s, double& out) {
  // Requires the whole non-empty text to be consumed, so "12.5x" fails because parsing stops at
  // 'x'.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

ProgressReader::ProgressReader(double total, ProgressFn progress, Clock::time_point start)
    : total_(total), progress_(std::move(progress)), lastLog_(start) {}

// Stores each key's latest value; a line without '=' is stored whole as a key with an empty value.
void ProgressReader::line(std::string_view line, Clock::time_point now) {
  size_t eq = line.find('=');
  std::string_view key = line.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : trimSpace(line.substr(eq + 1));
  // The map's std::less<> comparator lets a string_view be looked up without building a string.
  auto it = table_.find(key);
  if (it == table_.end()) {
    table_.emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }

  double v = 0;
  // Only strict growth counts as an advance, so a block that repeats the same time and frame
  // leaves advances() unchanged.
  if ((key == "out_time_us" || key == "out_time_ms") && parseNumber(value, v) && v > maxOutUs_) {
    maxOutUs_ = v;
    ++advances_;
  }
  if (key == "frame" && parseNumber(value, v) && v > maxFrame_) {
    maxFrame_ = v;
    ++advances_;
  }
  // Example: out_time_us=30000000 with total_ 60 gives 30 / 60 = 0.5; values past the total report
  // 1.0, and negative ones report nothing.
  if ((key == "out_time_us" || key == "out_time_ms") && total_ > 0 && parseNumber(value, v)) {
    // Both keys count microseconds.
    double fraction = v / 1e6 / total_;
    if (fraction >= 0 && progress_) progress_(std::min(fraction, 1.0));
  }

  // "progress" closes a block, so table_ then holds that block's values for the log line.
  if (key == "progress" && (now - lastLog_ > kLogEvery || value == "end")) {
    auto text = [&](const char* k) -> std::string_view {
      auto f = table_.find(std::string_view(k));
      return f == table_.end() ? std::string_view() : std::string_view(f->second);
    };
    double outTime = 0;
    // An "N/A" or missing time logs as 0 s, and a negative one is clamped to 0 below.
    if (!parseNumber(text("out_time_us"), outTime)) outTime = 0;
    logf("ff", "frame={} fps={} speed={} time={:.1f}s of {:.1f}s", text("frame"), text("fps"), text("speed"),
         std::max(0.0, outTime) / 1e6, total_);
    lastLog_ = now;
  }
}

// Walks back one line feed per kept line. For "a\nb\nc", the feeds at 3 and then 1 are found, the
// third search fails, and the whole text is returned.
std::string errorTail(std::string_view kept) {
  std::string_view s = trimSpace(kept);
  size_t start = s.size();  // the line feed before the earliest line kept so far
  for (size_t i = 0; i < kTailLines; ++i) {
    // The start == 0 check keeps start - 1 from wrapping around when the text begins with a line
    // feed.
    size_t nl = start == 0 ? std::string_view::npos : s.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(s);
    start = nl;
  }
  return std::string(s.substr(start + 1));
}

bool isNoiseLine(std::string_view line) {
  // Listings indent everything below their heading.
  if (line.starts_with(' ') || line.starts_with('\t')) return true;
  line = trimSpace(line);
  static constexpr std::string_view kHeadings[] = {
      "Input #", "Output #", "Stream mapping:", "Press [q]",
      "frame=",  "size=",    "video:",          "Last message repeated",
  };
  for (std::string_view h : kHeadings)
    if (line.starts_with(h)) return true;
  // "[name @ 0x…] text": the encoders' informational lines.
  if (!line.starts_with('[')) return false;
  // The name is taken only when " @ " lies before "] ", as in "[libx264 @ 0x…] text".
  size_t close = line.find("] ");
  size_t at = line.find(" @ ");
  if (close == std::string_view::npos || at == std::string_view::npos || at > close) return false;
  std::string_view name = line.substr(1, at - 1);
  std::string_view text = line.substr(close + 2);
  // From aac, only the Qavg statistics line is noise; any other aac line may explain a failure.
  if (name == "aac") return text.starts_with("Qavg:");
  if (name != "libx264") return false;
  static constexpr std::string_view kX264Info[] = {
      "using cpu capabilities",
      "using SAR",
      "profile ",
      "264 - core",
      "frame I:",
      "frame P:",
      "frame B:",
      "consecutive B",
      "mb I",
      "mb P",
      "mb B",
      "8x8 transform",
      "coded y",
      "i16 v",
      "i8 v",
      "i4 v",
      "i8c dc",
      "Weighted P",
      "ref P",
      "ref B",
      "kb/s:",
      "final ratefactor",
      "direct mvs",
      "field mbs",
  };
  for (std::string_view i : kX264Info)
    if (text.starts_with(i)) return true;
  return false;
}

// Splits at either CR or LF, so carriage-return status updates form separate lines; the empty line
// between "\r\n" is dropped by take().
void FailureCause::write(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find_first_of("\r\n");
    if (nl == std::string_view::npos) {
      // A line longer than any ffmpeg message is cut; only its start counts.
      partial_.append(chunk.substr(0, kMaxLine - std::min(kMaxLine, partial_.size())));
      return;
    }
    // With nothing pending, the line is taken straight from the chunk without a copy.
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

// Judges the unfinished last line on a copy so this stays const, and only when no cause has been
// found yet.
std::string FailureCause::line() const {
  if (cause_.empty() && !partial_.empty()) {
    FailureCause last = *this;
    last.take(partial_);
    return last.cause_;
  }
  return cause_;
}

// The copy's partial_ is cleared before recursing, so the recursive call ends at the cause and
// last-line checks.
std::string FailureCause::best() const {
  if (!partial_.empty()) {
    FailureCause last = *this;
    last.take(partial_);
    last.partial_.clear();
    return last.best();
  }
  if (!cause_.empty()) return cause_;
  return last_.empty() ? lastConsequence_ : last_;
}

// Causes are searched before the noise filter, so a cause inside an indented or bracketed line
// still counts; the first cause found is never replaced.
void FailureCause::take(std::string_view line) {
  if (!cause_.empty()) return;
  // The system's and ffmpeg's own wording of the causes a user can act on.
  static constexpr std::string_view kCauses[] = {
      "No space left on device",   "Permission denied",     "Invalid data found when processing input",
      "No such file or directory", "Read-only file system", "Is a directory",
      "Not a directory",           "Disk quota exceeded",   "File too large",
      "Connection refused",        "Protocol not found",
  };
  for (std::string_view c : kCauses) {
    if (line.find(c) != std::string_view::npos) {
      cause_ = trimSpace(line);
      return;
    }
  }
  std::string_view t = trimSpace(line);
  if (t.empty() || isNoiseLine(line)) return;
  // ffmpeg's own words for "the step before failed", printed after the
  // line that says why.
  static constexpr std::string_view kConsequences[] = {
      "Conversion failed!",
      "Error initializing output stream",
      "Could not write header for output file",
      "Error opening output files",
      "Error while opening encoder",
      "Error while filtering",
  };
  for (std::string_view c : kConsequences) {
    if (t.starts_with(c)) {
      // Keeps a specific follow-up such as "Error while opening encoder" when the generic
      // "Conversion failed!" comes after it; any other follow-up replaces the stored one.
      if (lastConsequence_.empty() || t != "Conversion failed!") lastConsequence_ = t;
      return;
    }
  }
  last_ = t;
}

std::string failureText(std::string_view kept, std::string_view cause) {
  std::string meaningful;
  std::string_view rest = kept;
  // A full buffer has most likely lost the start of its first line.
  if (kept.size() >= LimitedBuf::kLimit) {
    size_t nl = rest.find('\n');
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Strips the CR of a "\r\n" line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trimSpace(line).empty() && !isNoiseLine(line)) {
      meaningful.append(trimSpace(line));
      meaningful.push_back('\n');
    }
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::string tail = errorTail(meaningful);
  if (cause.empty()) return tail;
  // The cause leads; where it is among the last lines it moves to the front.
  std::string text(cause);
  for (std::string_view lines = tail; !lines.empty();) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    // Both sides are trimmed, so each copy of the cause in the tail is dropped and the cause
    // appears only once, at the front.
    if (trimSpace(line) != cause) {
      text.push_back('\n');
      text.append(line);
    }
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
  }
  return text;
}

std::string stalledMessage(std::chrono::milliseconds limit, double reached, double total) {
  const double secs = static_cast<double>(limit.count()) / 1000;
  // Example: a 15000 ms limit prints "15s", and a 2500 ms limit prints "2.5s".
  const std::string waited = secs >= 10 ? fmt::format("{:.0f}s", secs) : fmt::format("{:.1f}s", secs);
  const std::string at =
      total > 0 ? fmt::format("at {:.1f}s of {:.1f}s", reached, total) : fmt::format("at {:.1f}s", reached);
  return fmt::format("ffmpeg stopped making progress (nothing new for {} {}), so it was ended", waited, at);
}

std::vector<std::string> quietArgs() { return {"-hide_banner", "-nostdin", "-v", "error"}; }

// Kept on the heap so the raw pointer captured by the callbacks stays valid when FFmpegRun is
// moved; members are destroyed in reverse order.
struct FFmpegRun::State {
  RunSetup setup;
  std::stop_token stop;
  // The error output's readers come before the child: its drain thread
  // writes into them until the child is reaped.
  LineLogger logged{"ff"};
  LimitedBuf kept;
  FailureCause cause;
  // Grows only when setup.keepErrors is set.
  std::string whole;  // with keepErrors
  std::optional<Child> child;
  std::optional<ProgressReader> progress;
  // Destroying the stop_callback deregisters it, so a later stop request no longer reaches the
  // child.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::optional<Watchdog> watchdog;  // after the child: stops watching first
  RunEnd end;
  bool finished = false;

  // Reads whichever buffer the drain callback filled for this setup.
  const std::string& errorText() const { return setup.logErrors ? logged.text() : kept.text(); }
  void alive() {
    if (watchdog) watchdog->alive();
  }
};

FFmpegRun::FFmpegRun(std::unique_ptr<State> s) : s_(std::move(s)) {}
FFmpegRun::FFmpegRun(FFmpegRun&&) noexcept = default;

// A moved-from run has a null s_, and a run whose start failed has no child; neither has anything
// to tear down.
FFmpegRun::~FFmpegRun() {
  if (!s_ || !s_->child) return;
  // The watchdog and the stop callback go before the child they point at.
  s_->watchdog.reset();
  s_->onStop.reset();
  s_->child.reset();
}

Result<FFmpegRun> FFmpegRun::start(std::stop_token stop, const std::string& ffmpeg,
                                   const std::vector<std::string>& args, RunSetup setup) {
  if (setup.logCommand) logf("cmd", cmdLine(ffmpeg, args));
  auto s = std::make_unique<State>();
  s->setup = std::move(setup);
  s->stop = stop;
  auto child = Child::start(
      ffmpeg, args,
      {.pipeStdin = s->setup.feed, .pipeStdout = true, .pipeStderr = true, .pipeFd3 = s->setup.secondOut});
  // Returns before any callback is armed, so nothing refers to the discarded state.
  if (!child) return std::unexpected(child.error());
  s->child.emplace(std::move(*child));
  State* st = s.get();
  if (st->setup.pipeBytes > 0) st->child->growPipes(st->setup.pipeBytes);
  // Runs on the drain thread; the State members it writes are read by errorText() and best() only
  // after finish() has waited.
  st->child->drainStderr([st](std::string_view chunk) {
    if (st->setup.logErrors) {
      st->logged.write(chunk);
    } else {
      st->kept.write(chunk);
    }
    st->cause.write(chunk);
    if (st->setup.keepErrors) st->whole.append(chunk);
    if (st->setup.onErrors) st->setup.onErrors(chunk);
  });
  if (st->setup.output == RunOutput::Progress)
    st->progress.emplace(st->setup.total, st->setup.progress, ProgressReader::Clock::now());
  // Killing the child ends every read and write below: its pipes close.
  st->onStop.emplace(stop, std::function<void()>([st] { st->child->kill(); }));
  // A zero or negative limit runs without a watchdog.
  if (st->setup.stallAfter.count() > 0) {
    std::function<std::string()> activity;
    // Left empty unless watchActivity is set, so the watchdog then hears only of alive() calls.
    if (st->setup.watchActivity) activity = [st] { return st->child->activityMark(); };
    st->watchdog.emplace(
        st->setup.stallAfter, [st] { st->child->kill(); }, std::move(activity));
  }
  return FFmpegRun(std::move(s));
}

bool FFmpegRun::readFrame(std::span<uint8_t> frame, bool second) {
  int fd = second ? s_->child->fd3() : s_->child->stdoutFd();
  // A negative descriptor, such as descriptor 3 when it was not piped, reads as the end of the
  // stream.
  if (fd < 0) return false;
  auto n = readFull(fd, {reinterpret_cast<char*>(frame.data()), frame.size()});
  // A short result, meaning the stream ended mid-frame, is treated as the end, and the partial
  // frame is dropped.
  if (!n || *n < frame.size()) return false;
  s_->alive();
  return true;
}

size_t FFmpegRun::readSome(std::span<uint8_t> into) {
  auto n = readFull(s_->child->stdoutFd(), {reinterpret_cast<char*>(into.data()), into.size()});
  if (!n || *n == 0) return 0;
  s_->alive();
  return *n;
}

Status FFmpegRun::writeFrame(std::span<const uint8_t> frame) {
  auto st = writeAll(s_->child->stdinFd(), {reinterpret_cast<const char*>(frame.data()), frame.size()});
  if (st) s_->alive();
  return st;
}

// Must run only for a Progress run: the reader exists only then.
void FFmpegRun::readProgress() {
  ProgressReader& reader = *s_->progress;
  int64_t seen = 0;
  int fd = s_->child->stdoutFd();
  std::string pending;
  char buf[16384];
  bool parsing = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keeps reading after parsing stops, so ffmpeg never blocks on a full pipe.
    if (!parsing) continue;  // a line too long ended the parsing; keep the pipe drained
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    // Parses every complete line; from marks how much of pending has been consumed.
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending.data() + from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      reader.line(line, ProgressReader::Clock::now());
    }
    // Chatter alone does not feed the watchdog: it is told only when the output time or frame
    // count grows.
    if (reader.advances() != seen) {
      seen = reader.advances();
      s_->alive();
    }
    pending.erase(0, from);
    if (pending.size() > kMaxLine) {
      parsing = false;
      pending.clear();
    }
  }
  // Handles a final line that had no line feed.
  if (parsing && !pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    reader.line(line, ProgressReader::Clock::now());
  }
}

std::string FFmpegRun::readAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(s_->child->stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    s_->alive();
  }
  return out;
}

// Reports 0 for runs that are not Progress runs.
double FFmpegRun::outSeconds() const { return s_->progress ? s_->progress->outSeconds() : 0; }

const std::string& FFmpegRun::errorOutput() const { return s_->whole; }

void FFmpegRun::endSecond() { s_->child->closeFd3(); }

void FFmpegRun::kill() { s_->child->kill(); }

const RunEnd& FFmpegRun::finish() {
  State& st = *s_;
  // Repeat calls return the stored outcome without waiting again.
  if (st.finished) return st.end;
  st.finished = true;
  Child& child = *st.child;
  // Closing stdin tells a fed ffmpeg that its input has ended.
  child.closeStdin();
  // Whatever ffmpeg still writes is discarded, so that it never blocks on a
  // full pipe; a caller that wants it stopped has killed it.
  char sink[65536];
  for (int fd : {child.stdoutFd(), child.fd3()}) {
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, sink, sizeof sink);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  child.closeStdout();
  child.closeFd3();
  RunEnd& e = st.end;
  e.exitStatus = child.wait();
  // Read before the reset, which stops the watching.
  const bool fired = st.watchdog && st.watchdog->fired();
  st.watchdog.reset();
  e.signal = child.termSignal();
  // A successful exit is never reported as cancelled, even if a stop came.
  e.cancelled = e.exitStatus != 0 && st.stop.stop_requested();
  e.stalled = e.exitStatus != 0 && !e.cancelled && fired;
  // The error reader has been joined by wait(), so the kept text is complete.
  e.cause = st.cause.best();
  // The tail is built without a cause; status() adds the cause itself.
  e.tail = failureText(st.errorText(), {});
  return e;
}

// Checks in order: success, cancellation, stall, signal, and then the error text.
Status FFmpegRun::status(std::string_view what) {
  const RunEnd& e = finish();
  if (e.ok()) return {};
  if (e.cancelled) return failCancelled();
  if (e.stalled) {
    if (s_->setup.output == RunOutput::Progress)
      return fail(ErrorKind::TimedOut, stalledMessage(s_->setup.stallAfter, outSeconds(), s_->setup.total));
    return fail(ErrorKind::TimedOut, "ffmpeg made no progress for {} s, so it was stopped",
                limitSeconds(s_->setup.stallAfter));
  }
  // What ffmpeg printed before a signal ended it does not say why.
  if (e.signal != 0) return failBecause(ErrorKind::FfmpegFailed, what, "killed by " + signalText(e.signal));
  // Uses line() rather than best(), so only a real cause leads; best() is only the fallback when
  // the text is empty.
  std::string text = failureText(s_->errorText(), s_->cause.line());
  if (text.empty()) text = e.cause;
  if (text.empty()) text = fmt::format("exit status {}", e.exitStatus);
  return std::unexpected(Error{ErrorKind::FfmpegFailed, fmt::format("{}: {}", what, text),
                               e.cause.empty() ? fmt::format("exit status {}", e.exitStatus) : e.cause});
}

// frames > 0 returns the run's own status; with no frames, an empty none passes, a failed run
// keeps its error under the none message, and a clean run fails as Invalid.
Status framesRead(const Status& run, int64_t frames, std::string_view none) {
  if (frames > 0) return run;
  if (none.empty()) return {};
  if (!run) return failFrom(run.error(), "{}", none);
  return fail(ErrorKind::Invalid, std::string(none));
}

Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total) {
  // Uses the limit stallLimit returns for 1920 * 1080.
  return runFFmpeg(std::move(stop), ffmpeg, args, progress, total, stallLimit(1920 * 1080));
}

Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total, std::chrono::milliseconds stallAfter) {
  // watchActivity is off, so only growth in output time or frame count counts as progress.
  auto run = FFmpegRun::start(std::move(stop), ffmpeg, args,
                              {.output = RunOutput::Progress,
                               .logCommand = true,
                               .logErrors = true,
                               .stallAfter = stallAfter,
                               .watchActivity = false,
                               .total = total,
                               .progress = progress});
  if (!run) return std::unexpected(run.error());
  // Reads to the end of the output before status() calls finish() to reap the child.
  run->readProgress();
  return run->status("ffmpeg failed");
}

}  // namespace gb
