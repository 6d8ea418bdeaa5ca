// The delivery check: every made file is opened again with ffmpeg and
// compared with what its screen asks for and what the program meant to
// write. Reading back decodes the whole picture (frames are counted, not
// taken from the header) and the sound (timecode is read with libltc).
//
// Functions here run ffmpeg on the calling thread and share no state; they
// are safe to call from several threads at once.
#pragma once

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "check/ltc_scan.h"
#include "output/options.h"
#include "output/size.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {
struct VideoInfo;
}  // namespace gb

namespace gb::check {

// What a file should be. Zero or empty fields are not checked.
struct Expect {
  gb::Size size{};
  double fps = 0;
  double length = 0;                       // seconds
  bool lengthFromSource = false;           // the source's own length: one frame either way is fine
  std::optional<FileFormat> format;        // H.264 in MP4 or MOV, HAP in MOV, or Both: either
  bool made = false;                       // made here: the encoder's own settings are checked too
  std::string profile;                     // H.264 profile as ffmpeg names it ("Main", "High")
  std::string audio;                       // "aac", "pcm_s24le", "none"; empty: as the format's rules say
  bool timecode = false;                   // LTC on the right channel and a timecode track
  std::string tcStart;                     // the first frame's timecode as typed
  std::string who = "the screen expects";  // how differences name the expectation
};

// What the file turned out to be.
struct ReadBack {
  std::string container;  // "MP4", "MOV", or ffmpeg's name of another format
  int64_t missingBytes = 0;
  std::string codec;  // "h264", "hap", ...
  std::string profile;
  int level = 0;  // 40 = 4.0; 0 when unknown
  std::string pixFmt, range, colour;
  gb::Size size{};
  double fps = 0;
  int64_t frames = 0;         // decoded
  int64_t listedFrames = -1;  // listed in the file; -1 when unknown
  std::string decodeError;    // the first complaint of the decoder
  bool hasAudio = false;
  std::string audioCodec;
  int sampleRate = 0;
  std::string channels;     // "stereo", "mono", "6 channels", ...
  double audioSeconds = 0;  // decoded sound
  std::string tmcd;         // the timecode track's start; empty when none
  int rightPeak = 0, leftPeak = 0;
  std::vector<LtcFrame> ltcRight, ltcLeft;
};

struct FileCheck {
  std::string path;
  Expect expect;  // what the file was checked against; not sent to the page
  bool passed = false;
  std::string summary;                   // "Checked: 13408 × 80 · 50 fps · ..."
  std::vector<std::string> differences;  // in words a user can act on
};

// {"path", "passed", "summary", "differences" (left out when empty)}.
Json toJson(const FileCheck& c);

// Opens `path` again: the description and box structure, then one decoding
// run over picture and sound. `ffmpegHap` decodes HAP files. `ltcFps`, when
// not 0, reads timecode from both channels at that video rate (below 0: at
// the file's own rate). Fails when
// the file is missing or no video can be read from it.
Result<ReadBack> readBack(const std::string& ffmpeg, const std::string& ffmpegHap, const std::string& path,
                          double ltcFps, std::stop_token stop = {});

// The quiet line for a file that passed.
std::string summaryLine(const ReadBack& r, bool timecode);

// The differences between a read-back file and what it should be.
std::vector<std::string> compare(const ReadBack& r, const Expect& e);

// Reads back and compares. A file that can't be read does not pass, with
// the reason as its difference. Fails only with "cancelled" on a stop.
Result<FileCheck> checkFile(const std::string& ffmpeg, const std::string& ffmpegHap, const std::string& path,
                            const Expect& e, std::stop_token stop = {});

// A byte copy of an already checked file: it passes as the original did when
// its bytes are the same.
FileCheck checkCopy(const FileCheck& original, const std::string& path);

// What a target's rendered file (or a byte copy of it) at `path` should be:
// the target's options, the source's rate and length where the options
// leave them open. The format follows the file's name ("_HAP.mov" is HAP).
Expect expectRendered(const std::string& path, gb::Size size, const Options& o, const VideoInfo& src);
// The stripped version made from `input` (the rendered file it was read
// from).
Expect expectStripped(const std::string& path, const std::string& input, const Options& o,
                      const VideoInfo& src);
// A preview video page of `length` seconds at `fps`.
Expect expectPreview(double fps, double length, const VideoInfo& src);

// The stand-alone check: "FILE --size WxH [--fps N] [--length S]
// [--format F] [--timecode] [--tc-start T]". Prints the summary (exit 0) or
// the differences (exit 1); bad arguments exit 2.
int runCheckCLI(const std::string& ffmpeg, const std::string& ffmpegHap, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err);

// The page's "Check again": {"path"} and, for files not of the current job,
// the stand-alone check's settings {"size": {"w","h"}, "fps", "length",
// "format", "timecode", "tcStart"}: the expectation those settings give.
Result<Expect> expectFromJson(const Json& body);

// The log and command-line line of a check: "<name>: Checked: ..." or
// "✗ <name>: <difference>; <difference>".
std::string reportLine(const FileCheck& c);

}  // namespace gb::check
