// What each output of a request will be, decided the way the job decides
// it: the page asks before Create, and the job runner takes its mode, note
// and error from the same functions, so the two cannot disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "jobs/job_state.h"
#include "jobs/request.h"
#include "output/layout.h"
#include "output/targets.h"
#include "smart/cache.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// The mode of one target once a smart plan has been asked for where needed.
struct ModeOutcome {
  FitMode mode = FitMode::Center;  // resolved: never Auto
  std::string note;            // the smart description or the fallback note; empty otherwise
  std::optional<Error> error;  // the chosen smart extend can't be planned
  std::string planError;       // why smart extend isn't possible, whether fallen back or failed
  smart::PlanRef plan;         // set when the mode is Smart
};

// The outcome of a smart plan for target `t` whose resolved mode is
// "smart": a chosen smart extend fails with the planning error, an
// automatic one falls back to whole tiles with a note saying why.
ModeOutcome smartOutcome(const Result<smart::PlanRef>& plan, const target& t);

// The note of a seamless ("wrap") layout: copies and the stretch, if any.
std::string wrapNote(const Layout& l);

// Every file an output of `t` writes, in the order the job lists them:
// the target's files, then the stripped versions when asked for and fitting.
std::vector<std::string> outputFiles(const JobRequest& req, const target& t);

// /api/outcomes: reads the request as /api/start does and answers, per
// output, its files (and which of them already exist), mode, layout in
// words, smart plan or its failure, the note and error the job would give,
// and the delivery checks of its screens against the source. Plans come
// from the plan cache; nothing is written. With `probes`, an unchanged
// source is described from the kept probe instead of running ffmpeg again.
Result<Json> outcomes(JobHost& host, std::string_view body, ProbeCache* probes = nullptr);

}  // namespace gb
