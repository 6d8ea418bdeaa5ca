// Rendering from the command line ("--render"): for each input video, print
// what the analysis found and render one file set per requested size. No
// job state, no screens, no copies; it cannot be cancelled.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace gb {

// Returns the exit status: 0 when everything was made, 1 when an input or a
// render failed (the rest still ran), 2 for a bad or unusable "--size".
int runCLI(const std::string& ffmpeg, const std::string& ffmpegHap, const std::vector<std::string>& args,
           std::ostream& out, std::ostream& err);

}  // namespace gb
