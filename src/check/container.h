// Reading the box structure of an MP4 or MOV file directly: what ffmpeg's
// description leaves out (the H.264 level, the number of frames the file
// lists) and whether the file is whole. Pure file reading; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace gb::check {

struct Container {
  bool iso = false;           // an MP4/MOV box structure was found
  std::string brand;          // "ftyp" major brand ("mp42", "qt  "); empty when there is none
  int64_t fileSize = 0;       // bytes
  int64_t missingBytes = 0;   // bytes the boxes claim beyond the end of the file
  int64_t listedFrames = -1;  // samples of the first video track; -1 when unknown
  int avcLevel = 0;           // level_idc of its avcC (40 = 4.0, 60 = 6.0)

  // A QuickTime file ("qt  " brand, or no ftyp at all), as opposed to MP4.
  bool quickTime() const { return brand.empty() || brand == "qt  "; }
};

// Reads `path`. A file that is not a box structure gives `iso` false.
Container readContainer(const std::string& path);

}  // namespace gb::check
