// Running ffmpeg. Every call goes through FFmpegRun: an argument list in,
// raw frames, progress or text out, and a finish that tells the exit status,
// the cause line and the error tail. runFFmpeg is the encode on top of it: it
// logs the command line, copies ffmpeg's error output into the activity log
// line by line, turns the machine-readable progress ("-progress pipe:1")
// into a finished fraction, and logs a progress line at most every two
// seconds plus a final one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "process/watchdog.h"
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

// The leading flags of every analysis and still call: "-hide_banner",
// "-nostdin", "-v", "error".
std::vector<std::string> quietArgs();

// What a run's standard output carries.
enum class RunOutput {
  Frames,    // raw frames of a fixed size, taken with readFrame()
  Progress,  // "-progress pipe:1" lines, read by readProgress()
  Text,      // anything, collected whole by readAll()
};

struct RunSetup {
  RunOutput output = RunOutput::Frames;
  bool feed = false;        // frames go in on standard input (writeFrame())
  bool secondOut = false;   // a second frame stream on descriptor 3 ("pipe:3")
  bool logCommand = false;  // log the command line (kind "cmd") before it runs
  bool logErrors = false;   // copy the error output into the log line by line (kind "ff")
  bool keepErrors = false;  // keep the whole error output, not only its tail (errorOutput())
  // Given each piece of the error output as it arrives, on the thread that
  // drains it (never after finish() has returned): for long runs whose error
  // output is read as it comes instead of kept.
  std::function<void(std::string_view)> onErrors{};
  // Room to ask for in the frame pipes, so that ffmpeg works on while a
  // frame is handled here; 0 keeps the system's default.
  int pipeBytes = 0;
  // The no-progress limit: the run is ended when it delivers no new frame,
  // takes no frame and reports no progress for this long. `watchActivity`
  // also counts any reading, writing or computing of the child as progress
  // (for runs that may work long before their first frame); encodes that
  // report progress leave it off, as a stuck encode still chatters.
  std::chrono::milliseconds stallAfter = noProgressLimit();
  bool watchActivity = true;
  // For RunOutput::Progress: the expected output length in seconds and the
  // receiver of the finished fraction (see ProgressReader).
  double total = 0;
  ProgressFn progress{};
};

// How a finished run ended.
struct RunEnd {
  int exitStatus = -1;
  int signal = 0;          // the signal that ended ffmpeg, 0 if it exited
  bool cancelled = false;  // a stop request came and ffmpeg did not succeed
  bool stalled = false;    // ended by the no-progress limit
  std::string cause;       // the line of the error output that says why
  std::string tail;        // the last lines of the error output, noise left out
  bool ok() const { return exitStatus == 0; }
};

// One ffmpeg process, from its argument list to its exit: every ffmpeg call
// goes through one of these. A stop request or the no-progress limit kills
// the process; the error output is drained on a thread of its own (kept,
// and logged when asked), so ffmpeg never blocks on it. Reading and writing
// belong to the caller's thread(s): stdout, descriptor 3 and stdin may each
// be used by a different thread. Destroying a run kills and reaps a process
// that is still running.
class FFmpegRun {
 public:
  // Starts `ffmpeg`. Fails with the system's error when it cannot be started
  // ("exec: <path>: no such file or directory").
  static Result<FFmpegRun> start(std::stop_token stop, const std::string& ffmpeg,
                                 const std::vector<std::string>& args, RunSetup setup = {});
  FFmpegRun(FFmpegRun&&) noexcept;
  FFmpegRun& operator=(FFmpegRun&&) = delete;
  ~FFmpegRun();

  // Reads one whole frame into `frame` from standard output (or descriptor
  // 3); false at the end of the stream, when a partial frame is dropped.
  bool readFrame(std::span<uint8_t> frame, bool second = false);
  // Reads standard output into `into` until it is full or the stream ends,
  // for streams without a fixed frame size (sound): the count read, short
  // only at the end, 0 after it.
  size_t readSome(std::span<uint8_t> into);
  // Writes one frame to standard input; fails once ffmpeg takes no more.
  Status writeFrame(std::span<const uint8_t> frame);
  // Reads the progress lines to the end of standard output.
  void readProgress();
  // Collects standard output to its end.
  std::string readAll();
  // The furthest output time reported so far, in seconds (Progress).
  double outSeconds() const;
  // The whole error output (with `keepErrors`); complete after finish().
  const std::string& errorOutput() const;
  // Ends the stream on descriptor 3: nothing more is read from it.
  void endSecond();
  // Kills ffmpeg now (when its other end has failed).
  void kill();

  // Ends the input, discards what ffmpeg still writes, waits for it and
  // tells how it ended. Called once.
  const RunEnd& finish();
  // finish() as a Status: success when ffmpeg exited with status 0 (even if
  // a stop came too late to matter); "cancelled" after a stop request; the
  // no-progress message ("ffmpeg stopped making progress ..." for progress
  // runs, "ffmpeg made no progress for N s, so it was stopped" otherwise);
  // else "<what>: <why>", where <why> is the cause line followed by the
  // other tail lines, "killed by signal N (name)", or "exit status N" when
  // ffmpeg said nothing that helps. Never ends with an empty cause.
  Status status(std::string_view what);

 private:
  struct State;
  explicit FFmpegRun(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Runs ffmpeg with `args`, which must contain "-progress", "pipe:1" and
// "-nostats", logging the command line and the error output. A stop request
// kills ffmpeg. Returns FFmpegRun::status("ffmpeg failed"). When neither
// the output time nor the frame count grows for `stallAfter`, ffmpeg is
// killed and the run fails with "ffmpeg stopped making progress ...". The
// final 1.0 is the caller's to report.
Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total, std::chrono::milliseconds stallAfter);
Status runFFmpeg(std::stop_token stop, const std::string& ffmpeg, const std::vector<std::string>& args,
                 const ProgressFn& progress, double total);

// The outcome of reading a run's raw frames to their end, given the run's
// status(): a run that failed after delivering frames (a decoder that died
// part-way) fails with its own error, as its frames are not the whole. No
// frame at all fails with the message `none`, of the run's kind and cause
// when it failed and Invalid when it ended cleanly; an empty `none` lets a
// run without frames pass.
Status framesRead(const Status& run, int64_t frames, std::string_view none);

// The message of a run ended by the watchdog.
std::string stalledMessage(std::chrono::milliseconds limit, double reached, double total);

// The message text of a failed run: the last at most 6 lines of the kept
// error output, surrounding white space removed.
std::string errorTail(std::string_view kept);

// True for a line of ffmpeg's error output that never says why a run
// failed: the encoder's banner and statistics ("[libx264 @ 0x…] 264 - core
// 164 …", "[aac @ 0x…] Qavg: …"), the input and output listings ("Input #0",
// indented "Stream #0:0 …" and metadata lines), "Stream mapping:" and the
// final size summary.
bool isNoiseLine(std::string_view line);

// Watches ffmpeg's error output for the line that states why it failed.
// The first line naming a cause a user can act on (no space left,
// permission denied, invalid data, no such file, a refused connection...)
// wins: ffmpeg names the cause once and then prints statistics and
// "Conversion failed!", so by the end it is often no longer among the last
// lines. Fed in chunks as they arrive; not thread-safe.
class FailureCause {
 public:
  void write(std::string_view chunk);
  // That line without surrounding white space; empty when none was seen.
  std::string line() const;
  // line(), or failing that the last line that is neither noise nor one of
  // ffmpeg's follow-up lines ("Conversion failed!", "Error initializing
  // output stream ..."), or failing that the last follow-up line.
  std::string best() const;

 private:
  void take(std::string_view line);
  std::string partial_;  // the unfinished last line, bounded
  std::string cause_;
  std::string last_;             // the last meaningful line
  std::string lastConsequence_;  // the last "this failed because of the above" line
};

// The text after "ffmpeg failed: ": the last 6 lines of the error output
// with noise lines left out; a `cause` leads, taken out of its place among
// them.
std::string failureText(std::string_view kept, std::string_view cause);

}  // namespace gb
