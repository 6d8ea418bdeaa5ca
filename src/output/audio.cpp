#include "output/audio.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "output/ltc.h"
#include "util/files.h"

namespace gb {

namespace {

constexpr const char* kMonoMix = "aformat=sample_fmts=fltp:channel_layouts=mono";
// Equal halves of left and right.
constexpr const char* kStereoMix =
    "aformat=sample_fmts=fltp:channel_layouts=stereo,pan=mono|c0=0.5*c0+0.5*c1";

// Ends the sound graph in one labelled copy per output file.
void splitInto(AudioSetup& a, int files) {
  if (files == 1) {
    a.graph += "[aud0]";
    a.maps = {"[aud0]"};
    return;
  }
  a.graph += fmt::format(",asplit={}", files);
  for (int i = 0; i < files; ++i) {
    a.graph += fmt::format("[aud{}]", i);
    a.maps.push_back(fmt::format("[aud{}]", i));
  }
}

}  // namespace

Result<AudioSetup> prepareAudio(const VideoInfo& src, int files, double fps, const Options& opt,
                                std::vector<std::string> soundInput) {
  AudioSetup a;
  const bool ownSound = soundInput.empty();
  if (src.hasAudio && !soundInput.empty()) {
    a.inputs = std::move(soundInput);
  } else if (src.hasAudio) {
    if (opt.Duration > 0) a.inputs = {"-stream_loop", "-1"};
    a.inputs.insert(a.inputs.end(), {"-i", src.path});
  } else {
    a.inputs = {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"};
  }

  if (!opt.TC) {
    if (src.hasAudio && opt.Duration <= 0 && ownSound && src.duration > 0) {
      // At the video's own length, sound that ends before the picture is
      // padded with silence to it rather than leaving the last seconds
      // without sound. The length is given: ffmpeg's -shortest never ends
      // an endless pad inside a filter graph.
      a.graph = fmt::format("[1:a:0]apad=whole_dur={:.3f}", src.duration);
      splitInto(a, files);
      return a;
    }
    a.maps.assign(static_cast<size_t>(std::max(files, 0)), "1:a:0");
    return a;
  }

  auto temp = makeTempFile("vistrope-ltc-", ".pcm");
  if (!temp) return std::unexpected(temp.error());
  a.temp = std::move(*temp);  // from here on the file goes with `a`
  const double length = opt.Duration > 0 ? opt.Duration : src.duration;
  if (auto w = WriteLTC(a.temp.path(), opt.TCStart, fps, length + 1); !w) return std::unexpected(w.error());
  a.inputs.insert(a.inputs.end(), {"-f", "s16le", "-ar", "48000", "-ac", "1", "-i", a.temp.path()});

  // The program sound is padded with silence to the output's length, so the
  // merge (which ends with its shorter input) keeps the timecode to the last
  // frame even where the sound ends early.
  const std::string pad = length > 0 ? fmt::format(",apad=whole_dur={:.3f}", length) : "";
  a.graph = fmt::format(
      "[1:a:0]aresample=48000,{}{}[progL];"
      "[2:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=mono[ltcR];"
      "[progL][ltcR]amerge=inputs=2",
      src.hasAudio && src.mono ? kMonoMix : kStereoMix, pad);
  splitInto(a, files);
  return a;
}

}  // namespace gb
