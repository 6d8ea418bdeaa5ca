// The sound track of an encode: the source's own sound (or silence), and for
// outputs with timecode the source mixed to mono on the left and linear
// timecode on the right, read by ffmpeg from a temporary raw file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/probe.h"
#include "output/options.h"
#include "util/io.h"
#include "util/result.h"

namespace gb {

// What an encode needs for its sound.
struct AudioSetup {
  // ffmpeg input arguments to add after the video input: the sound source is
  // input 1, the timecode file (if any) input 2.
  std::vector<std::string> inputs;
  // Audio filter-graph text to join to the video graph; empty when the
  // sound is mapped as it is.
  std::string graph;
  // One audio map per output file, in the order the files are written.
  std::vector<std::string> maps;
  // The timecode file; empty when none was made. Keep the setup alive until
  // the encode that reads it has ended.
  TempFile temp;

  // Removes the timecode file now; the destructor does the same.
  void cleanup() { temp.remove(); }
};

// Prepares the sound of one encode that writes `files` output files at frame
// rate `fps` (the target's effective rate). With `opt.TC` it writes the
// timecode signal, starting at `opt.TCStart` and one second longer than the
// output, to a new "vistrope-ltc-<number>.pcm" in the temporary folder. The
// program sound on the left is padded with silence to the output's length,
// so the timecode runs to the last frame whatever the source's sound does. `soundInput`,
// when not empty, replaces the input arguments of the source's sound (a
// looped source brings its own, see output/loop.h). Fails with the
// timecode's message or the system's error; no file is left behind on
// failure.
Result<AudioSetup> prepareAudio(const VideoInfo& src, int files, double fps, const Options& opt,
                                std::vector<std::string> soundInput = {});

}  // namespace gb
