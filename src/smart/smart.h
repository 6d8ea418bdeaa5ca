// Smart extend: rebuilding repeating artwork to an exact width.
//
// This build has no smart extend yet: planning always fails with a plain
// message, so automatic mode falls back to whole tiles.
#pragma once

#include <stop_token>
#include <string>

#include "analysis/probe.h"
#include "output/options.h"
#include "output/size.h"
#include "output/targets.h"
#include "process/ffmpeg_run.h"
#include "util/result.h"

namespace gb {

struct SmartPlan {
  std::string Describe() const;
};

Result<SmartPlan> smartPlan(const VideoInfo& src, Size out);

Status EncodeSmart(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src,
                   const SmartPlan& plan, const ProgressFn& progress, const Options& o, const Outputs& files);

}  // namespace gb
