// The conversion job: one background task that renders every target of a
// request in turn, with progress, notes, byte copies for further screens
// and cancellation. One job runs at a time.
//
// Every output is written under a temporary ".partial" name and moved into
// place only when the whole output (encode, stripped version, copies) has
// succeeded, so a failed or cancelled output never destroys a good file of
// an earlier run.
#pragma once

#include <string>
#include <string_view>

#include "jobs/job_state.h"
#include "jobs/partial.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// /api/start: reads the request, refuses a second job ("a conversion is
// already running"), records the outputs and starts the job task.
Result<Json> start(JobHost& host, std::string_view body);

// /api/status: a deep copy of the job state with `now` set.
Json status(JobHost& host);

// /api/cancel: cancels the running job, if any.
Json cancelJob(JobHost& host);

// /api/check, the page's "Check again": checks the file {"path"} once more.
// A file of the current job is checked against what the job recorded for it
// (and its entry takes the new result); any other file needs the settings
// that check::expectFromJson reads. Replies with the check.
Result<Json> checkAgain(JobHost& host, std::string_view body);

// Work estimate: frameWork of every frame to encode.
double workOf(double w, double h, double fps, double seconds);

// A duration rounded to 0.1 s and written the way Go writes durations:
// "0s", "400ms", "12.3s", "1m4.5s", "1h0m2s".
std::string fmtDuration(double seconds);

}  // namespace gb
