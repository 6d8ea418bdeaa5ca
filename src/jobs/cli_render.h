// Rendering from the command line ("--render"): for each input video, print
// what the analysis found and render one file set per requested size. No
// job state, no screens, no copies; it cannot be cancelled.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "output/options.h"
#include "output/size.h"
#include "util/result.h"

namespace gb {

// The command line, read once.
struct CliOptions {
  // 50 fps, 30 s, fit "auto", 10 Mbit/s, "mp4" unless set.
  Options render;
  bool detectOnly = false;          // "--detect"
  std::vector<Size> sizes;          // "--size"; 13408 × 80 and 7168 × 80 when none is given
  std::vector<std::string> inputs;  // everything that is not an option
};

// Reads the arguments after "--render" from left to right. A value-taking
// option that is the last argument has no value and is read as an input
// path. Fails, naming the argument, on an unknown option ("--sise"), a
// frame rate or length that is not a number of at least 0, a format other
// than mp4, mov, hap or both, a fit other than auto, cut, wrap, smart or
// center (format and fit are read without regard to case), a start
// timecode that does not read as one, and a size that is not WIDTHxHEIGHT.
Result<CliOptions> parseCLI(const std::vector<std::string>& args);

// Returns the exit status: 0 when everything was made, 1 when an input or a
// render failed (the rest still ran), 2 for arguments that parseCLI refuses
// or a size unusable for the format (nothing is then processed).
int runCLI(const std::string& ffmpeg, const std::string& ffmpegHap, const std::vector<std::string>& args,
           std::ostream& out, std::ostream& err);

}  // namespace gb
