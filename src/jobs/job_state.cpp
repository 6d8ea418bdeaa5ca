#include "jobs/job_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace gb {

Json toJson(const OutputState& o) {
  Json j;
  j["size"] = toJson(o.Size);
  if (!o.Screens.empty()) j["screens"] = o.Screens;
  if (!o.Spec.empty()) j["spec"] = o.Spec;
  j["path"] = o.Path;
  j["files"] = o.Files;
  j["layout"] = toJson(o.Layout);
  j["progress"] = jsonNumber(o.Progress);
  j["status"] = o.Status;
  j["mode"] = o.Mode;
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

std::optional<double> timeLeft(const JobState& s, int64_t now) {
  double work = 0, remaining = 0;
  int64_t ms = 0;
  for (const OutputState& o : s.outputs) {
    // A failed or cancelled output needs nothing more, and its time says
    // nothing about the speed.
    if (o.Status == "error") continue;
    const double done = o.Status == "done" ? 1 : std::clamp(o.Progress, 0.0, 1.0);
    remaining += o.Weight * (1 - done);
    if (o.Began == 0) continue;
    work += o.Weight * done;
    ms += (o.Ended != 0 ? o.Ended : now) - o.Began;
  }
  if (work <= 0 || ms < 1000) return std::nullopt;
  return remaining * static_cast<double>(ms) / work / 1000;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace gb
