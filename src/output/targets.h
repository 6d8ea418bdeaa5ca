// Output targets: screens that can share one render, the file names of each
// target and screen, a target's one-line description, and the size check.
//
// All output files are written next to the source video. Paths are built as
// text from the source path so that they read the way the user gave them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/screen.h"
#include "output/options.h"
#include "output/size.h"
#include "util/result.h"

namespace gb {

// The file pair of one screen; either path may be empty.
struct Outputs {
  std::string H264{};  // the H.264 file (.mp4 or .mov)
  std::string HAP{};   // the HAP file (_HAP.mov)
  bool operator==(const Outputs&) const = default;
};

// What `filesFor` gives: the pair that is rendered, and the pairs of further
// screens that receive byte copies of it.
struct TargetFiles {
  Outputs rendered{};
  std::vector<Outputs> copies{};
};

// One output group: everything that is rendered once.
struct target {
  gb::Size Size{};                    // output width and height
  std::vector<gb::Screen> Screens{};  // in job order; the first names the rendered files
  Options Opt{};                      // screenOptions of the first screen, with Suffix set by nameTargets
  std::string NameError{};            // set by nameTargets when no free name was found: the target fails

  // Every path this target writes: the rendered pair, then each copy's pair
  // (empty paths left out).
  std::vector<std::string> files(std::string_view source) const;

  // One line for the page and the log, such as
  // "25 fps · 30 s · MP4 H.264 · timecode on the right channel".
  // `sourceFPS` is the source's frame rate (0 when unknown).
  std::string Spec(double sourceFPS) const;
};

// Groups the screens that apply to the job's content kind into targets, in
// order of first appearance; screens share a target exactly when their size,
// effective frame rate, length, format, timecode switch and fit are equal.
// `sourceFPS` is the source's frame rate (0 when unknown).
std::vector<target> groupTargets(double sourceFPS, const std::vector<Screen>& screens, const Options& job);

// Sets each target's Opt.Suffix so that no two targets write the same file
// (compared without regard to case), adding the frame-rate, length,
// seamless and numbered tails as needed. A target for which every tail is
// taken gets a NameError instead of sharing another target's file.
void nameTargets(std::string_view source, std::vector<target>& targets, double sourceFPS);

// The rendered pair and the copies of target `t`: one pair per distinct
// screen file name; screens whose names come out equal share one file.
TargetFiles filesFor(std::string_view source, const target& t);

// The longest output of a job: each target's length option when above 0,
// else the source's duration; 0 when there are no targets.
double longest(double sourceDuration, const std::vector<target>& targets);

// Fails when a size cannot be encoded: sides below 16, width above 32768,
// height above 8192, odd sides; for "hap" and "both" sides not divisible by 4.
Status validSize(Size s, FileFormat format);

// Makes a text fit for a file name: runs of \ / : * ? " < > | and control
// characters become one "-", white space, dots and blanks are trimmed from
// both ends, and at most the first 80 bytes are kept (fewer when the 80th
// byte is inside a character, which is then left out whole).
std::string safeName(std::string_view text);

// The base path (no suffix, no extension) of a screen's files next to
// `source`: stem_TAG for a screen with a name tag, stem_LABEL_WxH with venue
// names wanted, else stem_WxH.
std::string screenBase(std::string_view source, int w, int h, bool venueNames, const Screen& s);

// The file pair for the command line, which knows no screens:
// stem_WxH + Suffix with the extensions of `o.Format`.
Outputs OutputFiles(std::string_view source, Size size, const Options& o);

}  // namespace gb
