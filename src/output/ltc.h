// Linear timecode (SMPTE ST 12-1): reading the user's start timecode, the
// 80-bit frame layout, and writing the biphase-mark audio signal that goes on
// the right channel of outputs with timecode.
//
// Everything here is pure and thread-safe; WriteLTC touches only its own file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace gb {

// A timecode as the user typed it. Frames are not range-checked: a frame
// field beyond the rate is kept as typed (the signal clamps it).
struct Timecode {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int frames = 0;
  bool operator==(const Timecode&) const = default;
};

// How timecode counts at a given video frame rate.
struct LtcRate {
  int nominal = 25;        // frames per second of the timecode count
  bool dropFrame = false;  // 29.97 drop-frame labels
  double real = 25;        // true frames per second of the signal
  bool operator==(const LtcRate&) const = default;
};

// One LTC frame, bit 0 (the first sent) first.
using LtcFrameBits = std::array<bool, 80>;

// Reads "hh:mm:ss:ff"; ":", ";" and "." all separate, runs of them count as
// one, and surrounding blanks are ignored. An empty text is 00:00:00:00.
// Fails with "timecode %q should look like 10:00:00:00" or
// "timecode %q is out of range" (hours above 23, minutes or seconds above 59).
Result<Timecode> parseTimecode(std::string_view text);

// The text for ffmpeg's "-timecode" at video rate `fps`: "hh:mm:ss:ff", with
// ";" before the frames for drop-frame rates and the frames doubled above
// 31 fps (where timecode counts at half the rate). Empty when `text` does not
// read as a timecode.
std::string tmcdTimecode(std::string_view text, double fps);

// The timecode count for a video rate: rates above 31 count at half the
// rate; 29.97 is 30 drop-frame; 23.976 counts 24; below 1, not a number,
// or too large for an int count counts 25; anything else counts its rate
// rounded.
LtcRate ltcRateFor(double fps);

// The 80 bits of one frame: BCD time fields, the drop-frame flag (bit 10),
// zero user bits and flags, the sync word 0011111111111101 in bits 64-79, and
// the polarity correction bit (27, or 59 at a nominal 25) set so that every
// frame holds an even number of ones. Digits too large for their field are
// cut to the field's width.
LtcFrameBits ltcBits(int nominal, bool dropFrame, int hours, int minutes, int seconds, int frames);

// Writes the timecode signal to `path` (created or emptied): raw signed 16-bit
// little-endian mono samples at 48000 Hz, -10 dB below full scale, edges
// softened over two samples. The first frame carries `start` (read with
// parseTimecode, whose error is returned as is); ceil(seconds x rate) + 1
// frames are written. Fails with the system's error when the file cannot be
// written.
Status WriteLTC(const std::string& path, std::string_view start, double fps, double seconds);

}  // namespace gb
