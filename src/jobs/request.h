// The request of a conversion or a preview, read and checked before any
// work starts, so that a bad request fails the same way in both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "analysis/probe_cache.h"
#include "catalogue/screen.h"
#include "output/options.h"
#include "output/size.h"
#include "output/targets.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

struct JobRequest {
  std::string Path{};
  std::vector<Screen> Screens{};
  std::vector<gb::Size> Sizes{};
  gb::Options Options{};
  bool PreviewVideo = false;
  bool Stripped = false;
  double At = 0;  // seconds into the source, for preview stills
};

Status fromJson(const Json& j, JobRequest& out);

struct Job {
  JobRequest req;  // with the plain sizes appended as screens and the options normalised
  VideoInfo info;
  std::vector<target> targets;  // named
};

// Decodes `body`, normalises the options, checks the start timecode, probes
// the source with `ffmpeg` and groups the screens into named targets with
// usable sizes. Writes nothing and changes no state. With `probes`, an
// unchanged source's probe is taken from there.
Result<Job> readJob(const std::string& ffmpeg, std::string_view body, ProbeCache* probes = nullptr);

}  // namespace gb
