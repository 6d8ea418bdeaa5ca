#include "jobs/job_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace gb {

std::string_view name(OutputStatus s) {
  switch (s) {
    case OutputStatus::Waiting:
      return "waiting";
    case OutputStatus::Analysing:
      return "analysing";
    case OutputStatus::Running:
      return "running";
    case OutputStatus::Done:
      return "done";
    case OutputStatus::Error:
      return "error";
  }
  return {};
}

Json toJson(const OutputState& o) {
  Json j;
  j["size"] = toJson(o.Size);
  if (!o.Screens.empty()) j["screens"] = o.Screens;
  if (!o.Spec.empty()) j["spec"] = o.Spec;
  j["path"] = o.Path;
  j["files"] = o.Files;
  j["layout"] = toJson(o.Layout);
  j["progress"] = jsonNumber(o.Progress);
  j["status"] = name(o.Status);
  j["mode"] = o.Mode ? name(*o.Mode) : std::string_view();
  if (!o.Note.empty()) j["note"] = o.Note;
  if (!o.Error.empty()) j["error"] = o.Error;
  if (!o.Stage.empty()) j["stage"] = o.Stage;
  if (o.Weight != 0) j["weight"] = jsonNumber(o.Weight);
  if (!o.Checks.empty()) {
    Json checks = Json::array();
    for (const auto& c : o.Checks) checks.push_back(check::toJson(c));
    j["checks"] = std::move(checks);
  }
  return j;
}

Json toJson(const JobState& s) {
  Json j;
  j["running"] = s.running;
  Json outs = Json::array();
  for (const auto& o : s.outputs) outs.push_back(toJson(o));
  // An empty list is null, as the page has always received it.
  j["outputs"] = s.outputs.empty() ? Json(nullptr) : std::move(outs);
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.source.empty()) j["source"] = s.source;
  if (s.started != 0) j["started"] = s.started;
  if (s.finished != 0) j["finished"] = s.finished;
  if (s.now != 0) j["now"] = s.now;
  if (s.left >= 0) j["left"] = jsonNumber(std::round(s.left * 10) / 10);
  return j;
}

namespace {

// Frames the encoder holds back: x264 looks ahead one keyframe interval (a
// second of frames: the rate at 25 to 30 fps) and keeps a few more in its
// threads and B-frames. The progress counts frames read, so it runs this
// far ahead of the frames made: it jumps while the encoder fills up and
// reads 100 % while those frames are still to be made.
constexpr double kEncoderLead = 31;

// The rows of blocks at which a picture takes twice the time per block of a
// tall one: fitted to six-output jobs of 80- to 160-row ribbons.
constexpr double kShortRows = 7.5;

// The share of an output's frames made at progress `p`, taking the
// encoder's lead off; the frame count is its work over a frame's.
double madeShare(const OutputState& o) {
  const double p = std::clamp(o.Progress, 0.0, 1.0);
  const double perFrame = frameWork(o.Size.w, o.Size.h);
  if (perFrame <= 0 || o.Weight <= 0) return p;
  const double lead = std::min(0.5, kEncoderLead * perFrame / o.Weight);
  return std::max(0.0, p - lead);
}

}  // namespace

double frameWork(double w, double h) {
  const double rows = std::ceil(h / 16);
  if (w <= 0 || rows <= 0) return 0;
  return std::ceil(w / 16) * rows * 256 * (1 + kShortRows / rows);
}

std::optional<double> timeLeft(const JobState& s, int64_t now) {
  // A failed or cancelled output needs nothing more, and its time says
  // nothing about the speed.
  auto skip = [](const OutputState& o) { return o.Status == OutputStatus::Error; };
  // The outputs made so far, start to end: their encoder's flush, the
  // moving into place and the checks take time after the progress reads
  // 100 % (the tail).
  // The running output counts with the part of its work done so far.
  double n = 0, sw = 0, st = 0, sww = 0, swt = 0, tails = 0, tailMs = 0;
  for (const OutputState& o : s.outputs) {
    if (skip(o) || o.Began == 0) continue;
    const bool made = o.Ended != 0;
    const double w = o.Weight * (made ? 1 : madeShare(o));
    const double t = static_cast<double>((made ? o.Ended : now) - o.Began);
    if (w <= 0) continue;
    n += 1;
    sw += w;
    st += t;
    sww += w * w;
    swt += w * t;
    if (made && o.Encoded != 0) {
      tails += 1;
      tailMs += static_cast<double>(o.Ended - o.Encoded);
    }
  }
  // An output takes fixed + perWork × weight: every output starts ffmpeg and
  // decodes the whole source whatever its own size, so a small one is slow
  // per pixel. Two sizes measured give both; one gives the speed alone.
  double fixed = 0, perWork = 0;
  if (n >= 2 && n * sww - sw * sw > 1e-9 * sww * n) {
    perWork = (n * swt - sw * st) / (n * sww - sw * sw);
    fixed = (st - perWork * sw) / n;
  }
  if (perWork <= 0 || fixed < 0) {
    fixed = 0;
    perWork = sw > 0 && st >= 1000 ? st / sw : 0;
  }
  if (perWork <= 0) return std::nullopt;
  const double tail = tails > 0 ? tailMs / tails : 0;

  double left = 0;  // ms
  for (const OutputState& o : s.outputs) {
    if (skip(o) || o.Ended != 0 || o.Status == OutputStatus::Done) continue;
    const double whole = fixed + perWork * o.Weight;
    if (o.Began == 0) {
      left += whole;
      continue;
    }
    // An output running slower than the others has at least what its own
    // pace and the tail say, once a fifth of it is made (before that its
    // pace is mostly the start of ffmpeg).
    const double p = madeShare(o), ran = static_cast<double>(now - o.Began);
    double own = 0;
    if (o.Encoded != 0) {
      own = std::max(0.0, tail - static_cast<double>(now - o.Encoded));
    } else if (p >= 0.2) {
      own = ran * (1 - p) / p + tail;
    }
    left += std::max(whole - ran, own);
  }
  return left / 1000;
}

bool JobHost::beginJob(JobState fresh, std::function<void()> cancel) {
  MutexLock lock(mu_);
  if (job_.running) return false;
  job_ = std::move(fresh);
  job_.running = true;
  cancel_ = std::move(cancel);
  return true;
}

void JobHost::cancelJob() {
  MutexLock lock(mu_);
  if (cancel_) cancel_();
}

bool JobHost::running() const {
  MutexLock lock(mu_);
  return job_.running;
}

JobState JobHost::snapshot() const {
  MutexLock lock(mu_);
  return job_;
}

void JobHost::touch(Clock::time_point now) {
  MutexLock lock(mu_);
  lastSeen_ = now;
}

Clock::time_point JobHost::lastSeen() const {
  MutexLock lock(mu_);
  return lastSeen_;
}

void JobHost::setProgress(size_t i, double x) {
  MutexLock lock(mu_);
  job_.outputs.at(i).Progress = x;
}

std::string JobHost::setStage(size_t i, std::string stage) {
  MutexLock lock(mu_);
  return std::exchange(job_.outputs.at(i).Stage, std::move(stage));
}

void JobHost::addNote(size_t i, const std::string& note) {
  MutexLock lock(mu_);
  std::string& n = job_.outputs.at(i).Note;
  n = n.empty() ? note : n + ". " + note;
}

void JobHost::updateOutput(size_t i, const std::function<void(OutputState&)>& change) {
  MutexLock lock(mu_);
  change(job_.outputs.at(i));
}

bool JobHost::madeBefore(size_t i) const {
  MutexLock lock(mu_);
  const auto& outs = job_.outputs;
  return std::all_of(outs.begin(), outs.begin() + static_cast<std::ptrdiff_t>(std::min(i, outs.size())),
                     [](const OutputState& o) { return o.Status == OutputStatus::Done; });
}

OutputState JobHost::finishOutput(size_t i, const Status& outcome, std::vector<check::FileCheck> checks) {
  MutexLock lock(mu_);
  OutputState& e = job_.outputs.at(i);
  e.Ended = nowMillis();
  if (!outcome) {
    e.Status = OutputStatus::Error;
    e.Error = outcome.error().message;
    return e;
  }
  e.Status = OutputStatus::Done;
  for (const std::string& f : e.Files) {
    for (check::FileCheck& c : checks) {
      if (c.path == f) e.Checks.push_back(std::move(c));
    }
  }
  return e;
}

JobState JobHost::finishJob() {
  MutexLock lock(mu_);
  job_.running = false;
  job_.finished = nowMillis();
  for (OutputState& o : job_.outputs) {
    if (o.Status == OutputStatus::Waiting) {
      o.Status = OutputStatus::Error;
      o.Error = "cancelled";
    }
  }
  return job_;
}

std::optional<check::Expect> JobHost::recordedExpect(const std::string& path) const {
  MutexLock lock(mu_);
  std::optional<check::Expect> expect;
  for (const OutputState& o : job_.outputs) {
    for (const check::FileCheck& c : o.Checks) {
      if (c.path == path) expect = c.expect;
    }
  }
  return expect;
}

void JobHost::recordCheck(const check::FileCheck& c) {
  MutexLock lock(mu_);
  for (OutputState& o : job_.outputs) {
    for (check::FileCheck& old : o.Checks) {
      if (old.path == c.path) old = c;
    }
  }
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace gb
