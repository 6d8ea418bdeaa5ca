// Running one encode through ffmpeg with progress: every encode that writes a
// file goes through runFFmpeg. It logs the command line, copies ffmpeg's
// error output into the activity log line by line, turns the machine-readable
// progress ("-progress pipe:1") into a finished fraction, and logs a progress
// line at most every two seconds plus a final one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace gb {

// Receives the finished fraction, 0 to 1. Called on the thread that runs
// runFFmpeg.
using ProgressFn = std::function<void(double)>;

// Reads ffmpeg's "-progress" output (key=value lines in blocks, each block
// ended by "progress=continue" or "progress=end"). Not thread-safe; one per run.
class ProgressReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `total` is the expected output length in seconds; 0 or less reports no
  // fractions. `start` counts as the time of the last progress log line.
  ProgressReader(double total, ProgressFn progress, Clock::time_point start);

  // Takes one line (without its line end) read at `now`.
  void line(std::string_view line, Clock::time_point now);

  // How often the output time or the frame count has grown so far: a run
  // whose count stays put is making no progress, however often it reports.
  int64_t advances() const { return advances_; }
  // The furthest output time reported, in seconds.
  double outSeconds() const { return maxOutUs_ / 1e6; }

 private:
  double total_;
  int64_t advances_ = 0;
  double maxOutUs_ = 0;
  double maxFrame_ = 0;
  ProgressFn progress_;
  Clock::time_point lastLog_;
  std::map<std::string, std::string, std::less<>> table_;  // latest value of every key
};

// Runs ffmpeg with `args`, which must contain "-progress", "pipe:1" and
// "-nostats". A stop request kills ffmpeg. Returns success when ffmpeg exits
// with status 0 (even if a stop came too late to matter), "cancelled" when it
// failed after a stop request, otherwise "ffmpeg failed: <last lines of its
// error output>" (at most 6, after the cause line of FailureCause when that
// is not among them). A failure to start gives the system's error.
// When neither the output time nor the frame count grows for `stallAfter`,
// ffmpeg is killed and the run fails with "ffmpeg stopped making progress
// ...". The final 1.0 is the caller's to report.
Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total, std::chrono::milliseconds stallAfter);
Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total);

// The message of a run ended by the watchdog.
std::string stalledMessage(std::chrono::milliseconds limit, double reached, double total);

// The message text of a failed run: the last at most 6 lines of the kept
// error output, surrounding white space removed.
std::string errorTail(std::string_view kept);

// Watches ffmpeg's error output for the first line that states why it failed
// (no space left, permission denied, invalid data, no such file). ffmpeg
// names the cause once and then prints statistics and "Conversion failed!",
// so by the end the cause is often no longer among the last lines. Fed in
// chunks as they arrive; not thread-safe.
class FailureCause {
 public:
  void write(std::string_view chunk);
  // The line without surrounding white space; empty when none was seen.
  std::string line() const;

 private:
  void take(std::string_view line);
  std::string partial_;  // the unfinished last line, bounded
  std::string cause_;
};

// The text after "ffmpeg failed: ": the error tail, preceded by the cause
// line when there is one and the tail does not already hold it.
std::string failureText(std::string_view kept, std::string_view cause);

}  // namespace gb
