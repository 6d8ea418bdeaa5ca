// Grabbing raw frames from ffmpeg for preview pictures.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "util/result.h"

namespace gb {

// Runs `ffmpeg` with "-hide_banner", "-nostdin", "-v", "error" and `args`,
// collecting its standard output whole, and returns its first `n` bytes.
// Fewer bytes fail with "couldn't read a frame: <why> <ffmpeg's error
// output, trimmed>", where <why> is "exit status N", the start error, or
// "no frame" when ffmpeg ended cleanly. A run that fails but still delivers
// `n` bytes counts as a success. A stop request kills ffmpeg.
Result<std::vector<uint8_t>> grabRGB(const std::string& ffmpeg, const std::vector<std::string>& args,
                                     size_t n, std::stop_token stop = {});

}  // namespace gb
