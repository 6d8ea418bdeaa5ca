// The render options of a job, and of one output target once a screen's own
// delivery spec has been applied.
#pragma once

#include <string>

#include "catalogue/screen.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

struct Options {
  double FPS = 0;            // "fps": 0 or less = the source's rate (30 when it has none)
  double Duration = 0;       // "duration": seconds; 0 or less = the source's length, unlooped
  std::string Fit{};         // "fit": "cut", "wrap", "smart", "center"; anything else = automatic
  std::string Background{};  // "background": "#RRGGBB"
  double BitrateMbps = 0;    // "bitrateMbps": H.264 rate; 0 or less = 10
  std::string Format{};      // "format": "mp4", "mov", "hap", "both"
  std::string FileNames{};   // "fileNames": "venue" or "size"
  bool ScreenFPS = false;    // "screenFps": a screen's own frame rate overrides FPS
  bool ScreenLen = false;    // "screenLen": a screen's own length overrides Duration
  std::string Timecode{};    // "timecode": "all", "off", or anything else = per screen
  std::string TCStart{};     // "tcStart": first frame's timecode; empty = 00:00:00:00
  std::string Content{};     // "content": "scrolling" or "static"
  bool TC = false;           // not in JSON: this target's files carry linear timecode
  std::string Suffix{};      // not in JSON: added to file names before the extension

  bool operator==(const Options&) const = default;
};

// Every JSON key, in field order; TC and Suffix are never written.
Json toJson(const Options& o);

// Lenient reading (keys without regard to case, missing keys leave fields as
// they were, wrong types are errors); TC and Suffix are never read.
Status fromJson(const Json& j, Options& out);

// The frame rate a target renders at: its FPS when above 0, else the
// source's rate when above 0, else 30.
double effectiveFPS(const Options& o, double sourceFPS);

// The options that screen `s` gets from the job's options `job`: its own
// rate, length and file type where the job lets them override, its
// timecode, "wrap" for scrolling content, and the "_TC" suffix.
Options screenOptions(const Screen& s, const Options& job);

}  // namespace gb
