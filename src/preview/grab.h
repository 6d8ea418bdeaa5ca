// Grabbing raw frames from ffmpeg for preview pictures.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace gb {

struct RunEnd;

// Runs `ffmpeg` with "-hide_banner", "-nostdin", "-v", "error" and `args`,
// collecting its standard output whole, and returns its first `n` bytes.
// Fewer bytes fail with grabError(); a program that cannot be started with
// "couldn't read a frame: <the start error>". A run that fails but still
// delivers `n` bytes counts as a success. A stop request kills ffmpeg.
Result<std::vector<uint8_t>> grabRGB(const std::string& ffmpeg, const std::vector<std::string>& args,
                                     size_t n, std::stop_token stop = {});

// The message of a grab that delivered too little: "couldn't read a frame:
// <why> <ffmpeg's error output, trimmed>", where <why> is "exit status N",
// "killed by signal N (name)", the no-progress message, or "no frame" when
// ffmpeg ended cleanly; without error output the message ends after <why>.
// Its kind tells a stop, the no-progress limit and a failed ffmpeg apart.
Error grabError(const RunEnd& end, std::string_view errors);

}  // namespace gb
