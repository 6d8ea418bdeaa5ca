// The conversion job as the page sees it (the reply of /api/status).
// Held in the JobHost under its lock; the page gets deep copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/check.h"
#include "output/layout.h"
#include "output/size.h"
#include "smart/cache.h"
#include "util/json.h"
#include "util/thread_safety.h"

namespace gb {

// Where one output is: waiting → (analysing →) running → done or error.
enum class OutputStatus { Waiting, Analysing, Running, Done, Error };
// "waiting", "analysing", "running", "done", "error": as the page reads it.
std::string_view name(OutputStatus s);

struct OutputState {
  gb::Size Size{};
  std::vector<std::string> Screens{};  // labels of the target's screens
  std::string Spec{};
  std::string Path{};                // the first of Files; the page reveals it
  std::vector<std::string> Files{};  // every file this output writes
  gb::Layout Layout{};
  double Progress = 0;  // 0 to 1
  OutputStatus Status = OutputStatus::Waiting;
  std::optional<FitMode> Mode{};  // the resolved mode; none until started
  std::string Note{};
  std::string Error{};
  std::string Stage{};
  double Weight = 0;                       // share of the job's total work
  int64_t Began = 0;                       // ms since the epoch; 0 until started
  int64_t Encoded = 0;                     // ms since the epoch; 0 until its files are made
  int64_t Ended = 0;                       // ms since the epoch; 0 until finished, checks included
  std::vector<check::FileCheck> Checks{};  // the delivery check of each made file, in file order
};

struct JobState {
  bool running = false;
  std::vector<OutputState> outputs{};
  std::string error{};
  std::string source{};  // the source video's path
  int64_t started = 0;   // ms since the epoch
  int64_t finished = 0;  // ms since the epoch; 0 while running
  int64_t now = 0;       // set only in a status reply
  double left = -1;      // seconds; set only in a status reply, once measured
};

// The encoding work of one w × h frame, in pixels: its 16 × 16 blocks,
// weighed up for short pictures, whose few rows of blocks leave the
// encoder's frame threads little to do at once (an 80-row ribbon takes
// about a third longer per pixel than a 160-row one).
double frameWork(double w, double h);

// The seconds the job still needs at `now` (ms since the epoch), from what
// this job measured so far: the time of each output made, start to end, as
// a fixed part plus a part per work (weight: frameWork × frames); the
// running output's own pace (from the frames its encoder has let out) where it
// is slower, or before any is made.
// Nothing before a second of work has been measured.
std::optional<double> timeLeft(const JobState& s, int64_t now);

using Clock = std::chrono::steady_clock;

// What the job shares with the page: the ffmpeg programs, and the job's
// state, which only the methods below touch, each under the job lock. Lock
// order: the job lock, then the log lock; it is never held across an encode,
// a plan, a copy or a call out of this class.
class JobHost {
 public:
  std::string ffmpeg;     // probing, analysis, previews and non-HAP encodes
  std::string ffmpegHap;  // encodes whose file set includes HAP

  // Smart extend plans of every source and size asked for so far, shared by
  // the job and the previews. Has its own lock; never taken under the job lock.
  smart::PlanCache smartPlans;

  // The smart extend plan of `src` at `out`, planned with `ffmpeg` once and
  // then taken from the cache.
  Result<smart::PlanRef> smartPlan(const VideoInfo& src, gb::Size out) {
    return smartPlans.plan(ffmpeg, src, out);
  }

  // Makes `fresh` (running) the job unless one runs; `cancel` stops it.
  // False when a job already runs.
  bool beginJob(JobState fresh, std::function<void()> cancel) EXCLUDES(mu_);
  // Cancels the running job, if any.
  void cancelJob() EXCLUDES(mu_);
  bool running() const EXCLUDES(mu_);
  // A deep copy of the job state.
  JobState snapshot() const EXCLUDES(mu_);

  // The page's last authorised call.
  void touch(Clock::time_point now) EXCLUDES(mu_);
  Clock::time_point lastSeen() const EXCLUDES(mu_);

  // Steps of output `i`.
  void setProgress(size_t i, double x) EXCLUDES(mu_);
  // Sets the stage text and returns the one it replaces.
  std::string setStage(size_t i, std::string stage) EXCLUDES(mu_);
  // Adds a sentence to the output's note.
  void addNote(size_t i, const std::string& note) EXCLUDES(mu_);
  // A step that changes several fields of the output at once.
  void updateOutput(size_t i, const std::function<void(OutputState&)>& change) EXCLUDES(mu_);
  // True when every output before `i` was made.
  bool madeBefore(size_t i) const EXCLUDES(mu_);
  // Ends output `i`: done with `checks` (kept in the order of its files), or
  // failed with the outcome's message. Returns the output as it ends.
  OutputState finishOutput(size_t i, const Status& outcome, std::vector<check::FileCheck> checks)
      EXCLUDES(mu_);
  // Ends the job: outputs still waiting count as cancelled. Returns the
  // state as it ends.
  JobState finishJob() EXCLUDES(mu_);

  // What the job recorded for the made file `path`, if it made it.
  std::optional<check::Expect> recordedExpect(const std::string& path) const EXCLUDES(mu_);
  // Replaces the job's check of the file `c.path` with `c`.
  void recordCheck(const check::FileCheck& c) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  JobState job_ GUARDED_BY(mu_);
  std::function<void()> cancel_ GUARDED_BY(mu_);  // cancels the running job
  Clock::time_point lastSeen_ GUARDED_BY(mu_);
};

Json toJson(const OutputState& o);
Json toJson(const JobState& j);

// Milliseconds since the epoch.
int64_t nowMillis();

}  // namespace gb
