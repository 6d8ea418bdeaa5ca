// Rendering one output target with ffmpeg: the video filter graph that lays
// the source out along the ribbon, the H.264 and per-file output arguments,
// the whole argument list, and the encode itself.
//
// The argument builders are pure and thread-safe. Encode runs one ffmpeg on
// the calling thread and owns the timecode file of its sound while it runs.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "output/audio.h"
#include "output/loop.h"
#include "output/options.h"
#include "output/size.h"
#include "output/targets.h"
#include "process/ffmpeg_run.h"
#include "util/result.h"
#include "util/text.h"

namespace gb {

// A frame rate as ffmpeg reads it: "30000/1001", "60000/1001" and
// "24000/1001" for rates within 0.01 of 29.97, 59.94 and 23.976; otherwise
// the shortest decimal form (25, 50, 12.5).
std::string fmtFPS(double fps);

// Six upper-case hexadecimal digits of a "#RRGGBB" colour (surrounding
// blanks and one leading "#" are ignored); "000000" (black) for anything
// that is not exactly six hexadecimal digits.
std::string bgHex(std::string_view colour);

// The video graph of an output of size `out` from input 0's first video
// stream, ending in the label "[pre]": the source scaled to one tile
// (Lanczos, BT.601 limited range, square pixels), resampled to `o.FPS` when
// that is above 0, doubled with split/hstack until the strip holds the
// layout's tiles, then cropped, padded with `o.Background` or stretched to
// exactly `out` as `o.Fit` ("cut", "wrap"; anything else is whole centred
// tiles) asks.
std::string FilterGraph(const VideoInfo& src, Size out, const Options& o);

// The H.264 encoder arguments at effective frame rate `fps` (above 0): main
// profile, constrained to `o.BitrateMbps` (10 when not above 0) with twice
// that as the buffer, one keyframe a second, BT.601 limited-range tags.
std::vector<std::string> videoCodecArgs(double fps, const Options& o);

// The arguments of one output file, ending with `path`: maps, the optional
// extra video filter `extraFilter`, the video codec ("hap" or H.264 for any
// other `codec`), the audio codec (24-bit PCM for a timecoded .mov, AAC
// otherwise, both 48 kHz stereo), the container timecode when `o.TC` is set,
// the length ("-t" or "-shortest") and the container flags.
std::vector<std::string> outputArgs(std::string_view codec, const std::string& path,
                                    const std::string& videoMap, const std::string& audioMap, double fps,
                                    std::string_view extraFilter, const Options& o);

// The full ffmpeg argument list of an encode of `src` to `files` (either path
// may be empty, not both) at size `out`, with the sound of `audio` (made by
// prepareAudio for the number of files written). `o.Fit` holds the resolved
// mode. `pictureInput`, when not empty, replaces the input arguments of the
// source's picture (a looped source, see output/loop.h).
std::vector<std::string> EncodeArgs(const VideoInfo& src, Size out, const Outputs& files,
                                    const AudioSetup& audio, const Options& o,
                                    const std::vector<std::string>& pictureInput = {});

// What every encode of a target sets up before its main ffmpeg run, plain
// or smart alike.
struct EncodeSetup {
  Options o;                         // resolved for the source (renderOptions)
  double fps = 0;                    // the output's effective rate
  std::optional<LoopedSource> loop;  // made and filled when the output is longer than its source
  AudioSetup audio;                  // the files' sound, timecode included
  double share = 0;                  // of the progress, taken by making the loop

  // The input arguments of the picture: the loop's, or none for the source's own.
  std::vector<std::string> pictureInput() const;
  // `progress` for the main run: its 0 to 1 reported after the loop's share.
  ProgressFn afterLoop(const ProgressFn& progress) const;
};

// Resolves the options, makes and fills the loop of an output longer than
// its source (in the shape `loopShape` gives for the resolved options), and
// prepares the sound of `files`. Fails with "no output file to write" when
// `files` names none, "cancelled" on a stop request, or the loop's or the
// sound's own error; the temporary files go with the setup.
Result<EncodeSetup> prepareEncode(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src,
                                  const Options& opt, const Outputs& files,
                                  const std::function<LoopShape(const Options&)>& loopShape,
                                  const ProgressFn& progress);

// Renders the files of one target with `ffmpeg` (the HAP-capable build when
// `files.HAP` is set; that choice is the caller's). `o.Fit` holds the
// resolved mode ("cut", "wrap" or "center"). An output longer than its
// source repeats one loop of it made first (output/loop.h), so the graph's
// tile scaling runs once per source frame. Reports progress from 0 to 1
// (the final 1 after success). A run that stops making progress is ended
// ("ffmpeg stopped making progress ..."). A stop request kills ffmpeg and gives
// "cancelled"; other failures give the timecode's error or the runner's
// "ffmpeg failed: ..." message. The temporary timecode file is removed
// whatever the outcome. The files are the caller's: made by it before (so
// their names hold its own files), and removed by it when this fails.
Status Encode(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src, Size out,
              const ProgressFn& progress, const Options& o, const Outputs& files);

}  // namespace gb
