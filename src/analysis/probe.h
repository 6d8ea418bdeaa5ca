// Loading a source: asking ffmpeg to describe a video file and reading its
// picture size, frame rate, duration and sound from that description.
//
// Probe is the bare operation (job requests, the command line); probePath is
// what the page's "load a source" actions use: it checks the path, probes,
// detects background and scrolling, and logs what it found. All functions
// here are safe to call from several threads at once; each runs its own
// ffmpeg processes on the calling thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "analysis/detect.h"
#include "analysis/scroll_info.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// What the probe learnt of a source video.
struct VideoInfo {
  std::string path;       // the source path exactly as probed
  std::string name;       // the last element of the path
  int width = 0;          // as displayed: pixel shape and rotation applied
  int height = 0;         // as displayed: pixel shape and rotation applied
  double fps = 0;         // the rate ffmpeg gives the pictures; 0 when unknown
  double duration = 0;    // seconds; 0 when unknown
  bool hasAudio = false;  // at least one audio stream with channels
  bool mono = false;      // an audio stream is described as mono or one channel
  // A single picture (PNG, JPEG, a one-frame video): treated as a video of
  // any length, looped for analysis and rendering. Animated GIFs are video.
  bool still = false;
  // The container has no index to seek by (MPEG transport and program
  // streams, raw streams): a seek there may land on a picture that cannot
  // be decoded, so a moment is reached by decoding from the start.
  bool seekByDecoding = false;
  // ffmpeg's made-up timestamps for a raw MPEG-1 stream leave a one-frame
  // gap after the first picture, which a rate change fills with a second
  // copy of it; such pictures are numbered at the stream's rate instead.
  bool restamp = false;
  // ffmpeg's name for the decoded pictures' format ("yuv420p"), empty when
  // the description gives none.
  std::string pixelFormat;
};

// The filter step that renumbers a source's pictures when its timestamps
// can't be trusted ("setpts=N/FRAME_RATE/TB," or nothing); it goes first in
// a chain that changes the rate.
inline std::string_view restampStep(const VideoInfo& v) { return v.restamp ? "setpts=N/FRAME_RATE/TB," : ""; }

// The length a still picture gets when the job asks for the video's own.
inline constexpr double kStillSeconds = 30;

// The reply of the probe and file dialog endpoints.
struct ProbeResult {
  VideoInfo info;
  std::string background = "#000000";  // "#RRGGBB", upper-case hex
  ScrollInfo scroll;
};

// JSON forms for the page; "mono" is left out when false.
Json toJson(const VideoInfo& v);
Json toJson(const ProbeResult& r);

// Reads a VideoInfo from ffmpeg's description `text` of `path`. Fails with
// "file not found", "can't read that file: permission denied" or "this file
// doesn't look like a video ffmpeg can read" when the text names no video
// size.
Result<VideoInfo> parseProbeText(const std::string& path, std::string_view text);

// Runs `ffmpeg -hide_banner -i path` and parses its combined output (kept in
// `description` when given). Fails with the start error when ffmpeg cannot
// be started, with "reading that file got stuck: ..." when it made no
// progress, and as parseProbeText does otherwise.
Result<VideoInfo> probeDescription(const std::string& ffmpeg, const std::string& path,
                                   std::stop_token stop = {}, std::string* description = nullptr);

// probeDescription, and when
// the container gives no trustworthy duration (none, or one guessed from
// the bit rate), the pictures are counted with a stream copy to nothing.
// Does not check that the file exists (ffmpeg's own "No such file" gives
// "file not found").
Result<VideoInfo> Probe(const std::string& ffmpeg, const std::string& path, std::stop_token stop = {});

// Loads a source as typed or picked: trims blanks and surrounding quotes,
// refuses an empty path ("no file given") or a missing file ("can't find that
// file", without starting ffmpeg), probes, detects background colour and
// scrolling (a failed detection gives "#000000" / an empty record), and logs
// "Loaded <name>" and a one-line summary. `progress` hears how far the
// detection has got; a stop request ends the load with "loading stopped".
Result<ProbeResult> probePath(const std::string& ffmpeg, std::string_view typed, std::stop_token stop = {},
                              const DetectProgress& progress = {});

class SourceLoads;

// probePath as the page's current load: it stops the load before it and
// reports its progress to `loads`.
Result<ProbeResult> loadSource(const std::string& ffmpeg, std::string_view typed, SourceLoads& loads);

// The operation behind /api/probe: the body is {"path": "..."} (key matched
// without regard to case); an unreadable body gives the decoder's message.
// With `loads`, it is the page's current load (loadSource).
Result<Json> probeRequest(const std::string& ffmpeg, std::string_view body, SourceLoads* loads = nullptr);

}  // namespace gb
