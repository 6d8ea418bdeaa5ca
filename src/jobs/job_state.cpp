#include "jobs/job_state.h"

#include <chrono>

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
  return j;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace gb
