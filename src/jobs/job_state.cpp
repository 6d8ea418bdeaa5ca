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
  // A failed or cancelled output needs nothing more, and its time says
  // nothing about the speed.
  auto skip = [](const OutputState& o) { return o.Status == "error"; };
  // The speed of the outputs made so far, start to end: their encoder's
  // flush, the moving into place and the checks take time after the
  // progress reads 100 %. Before the first is made, the running one's pace.
  double madeWork = 0, madeMs = 0, runWork = 0, runMs = 0;
  for (const OutputState& o : s.outputs) {
    if (skip(o) || o.Began == 0) continue;
    if (o.Ended != 0) {
      madeWork += o.Weight;
      madeMs += static_cast<double>(o.Ended - o.Began);
    } else {
      runWork += o.Weight * std::clamp(o.Progress, 0.0, 1.0);
      runMs += static_cast<double>(now - o.Began);
    }
  }
  const double speed = madeWork > 0 && madeMs >= 1000 ? madeWork / madeMs
                       : runWork > 0 && runMs >= 1000 ? runWork / runMs
                                                      : 0;
  if (speed <= 0) return std::nullopt;

  double left = 0;  // ms
  for (const OutputState& o : s.outputs) {
    if (skip(o) || o.Ended != 0 || o.Status == "done") continue;
    const double whole = o.Weight / speed;
    if (o.Began == 0) {
      left += whole;
      continue;
    }
    // An output running slower than the speed so far has at least what its
    // own pace says.
    const double p = std::clamp(o.Progress, 0.0, 1.0), ran = static_cast<double>(now - o.Began);
    const double ownPace = p > 0 ? ran * (1 - p) / p : 0;
    left += std::max(whole - ran, ownPace);
  }
  return left / 1000;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace gb
