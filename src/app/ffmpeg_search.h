// Finding the two ffmpeg programs at start.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace gb {

struct FFmpegPaths {
  std::string ffmpeg;  // everything that writes no HAP file
  std::string hap;     // encodes with a HAP file; equal to ffmpeg when no HAP build
};

// "ffmpeg" in a sub-folder "ffmpeg" of the executable's folder, then beside
// the executable; "bundled ffmpeg not found" when neither exists.
Result<std::string> bundledFFmpeg();

// The same search in a given folder; only regular files count, and on
// POSIX only those with an execute bit.
Result<std::string> bundledFFmpegIn(const std::filesystem::path& dir);

// "ffmpeg-hap" beside the given ffmpeg when it exists, else that ffmpeg.
std::string hapFFmpeg(const std::string& ffmpeg);

// VISTROPE_FFMPEG when set, else the bundled ffmpeg, else the one on PATH;
// the HAP build from VISTROPE_FFMPEG_HAP or beside the chosen ffmpeg.
// Fails with "ffmpeg not found: %v" (the bundled search's error).
Result<FFmpegPaths> findFFmpeg();

}  // namespace gb
