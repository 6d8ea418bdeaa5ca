// Loading a source: asking ffmpeg to describe a video file and reading its
// picture size, frame rate, duration and sound from that description.
//
// Probe is the bare operation (job requests, the command line); probePath is
// what the page's "load a source" actions use: it checks the path, probes,
// detects background and scrolling, and logs what it found. All functions
// here are safe to call from several threads at once; each runs its own
// ffmpeg processes on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "analysis/scroll_info.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// What the probe learnt of a source video.
struct VideoInfo {
  std::string path;       // the source path exactly as probed
  std::string name;       // the last element of the path
  int width = 0;          // as displayed, after rotation
  int height = 0;         // as displayed, after rotation
  double fps = 0;         // 0 when the first video line gives neither fps nor tbr
  double duration = 0;    // seconds; 0 when ffmpeg printed none
  bool hasAudio = false;  // at least one audio stream
  bool mono = false;      // an audio stream is described as mono or one channel
  // A single picture (PNG, JPEG, a one-frame video): treated as a video of
  // any length, looped for analysis and rendering. Animated GIFs are video.
  bool still = false;
};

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
// "file not found" or "this file doesn't look like a video ffmpeg can read"
// when the text names no video size.
Result<VideoInfo> parseProbeText(const std::string& path, std::string_view text);

// Runs `ffmpeg -hide_banner -i path` and parses its combined output. Does not
// check that the file exists (ffmpeg's own "No such file" gives
// "file not found").
Result<VideoInfo> Probe(const std::string& ffmpeg, const std::string& path);

// Loads a source as typed or picked: trims blanks and surrounding quotes,
// refuses an empty path ("no file given") or a missing file ("can't find that
// file", without starting ffmpeg), probes, detects background colour and
// scrolling (a failed detection gives "#000000" / an empty record), and logs
// "Loaded <name>" and a one-line summary.
Result<ProbeResult> probePath(const std::string& ffmpeg, std::string_view typed);

// The operation behind /api/probe: the body is {"path": "..."} (key matched
// without regard to case); an unreadable body gives the decoder's message.
Result<Json> probeRequest(const std::string& ffmpeg, std::string_view body);

}  // namespace gb
