/*
 * Runs ffmpeg to collect one raw frame's bytes and, when too few arrive, turns how the run ended
 * into an Error. grabRGB puts the quiet arguments first, starts the run, reads all standard output
 * and only then calls finish(), and hands the end state and ffmpeg's error text to grabError.
 */
#include "preview/grab.h"

#include <fmt/format.h>

#include "process/child.h"
#include "process/ffmpeg_run.h"
#include "util/text.h"

namespace gb {

Error grabError(const RunEnd& end, std::string_view errors) {
  // Checked in this order: a stall first, then a signal, then the exit status; status 0 with too
  // few bytes reads as "no frame".
  std::string why = end.stalled           ? fmt::format("ffmpeg made no progress for {} s, so it was stopped",
                                                        limitSeconds(noProgressLimit()))
                    : end.signal != 0     ? "killed by " + signalText(end.signal)
                    : end.exitStatus == 0 ? std::string("no frame")
                                          : fmt::format("exit status {}", end.exitStatus);
  // Cancelled outranks stalled; a run that ended ok yet gave too few bytes is Invalid, anything
  // else FfmpegFailed.
  ErrorKind kind = end.cancelled ? ErrorKind::Cancelled
                   : end.stalled ? ErrorKind::TimedOut
                   : end.ok()    ? ErrorKind::Invalid
                                 : ErrorKind::FfmpegFailed;
  std::string_view said = trimSpace(errors);
  // A cause set on the run is kept; otherwise the why text serves as the cause.
  std::string cause = end.cause.empty() ? why : end.cause;
  if (said.empty()) return Error{kind, fmt::format("couldn't read a frame: {}", why), std::move(cause)};
  return Error{kind, fmt::format("couldn't read a frame: {} {}", why, said), std::move(cause)};
}

Result<std::vector<uint8_t>> grabRGB(const std::string& ffmpeg, const std::vector<std::string>& args,
                                     size_t n, std::stop_token stop) {
  std::vector<std::string> full = quietArgs();
  full.insert(full.end(), args.begin(), args.end());
  auto run = FFmpegRun::start(stop, ffmpeg, full, {.output = RunOutput::Text, .keepErrors = true});
  if (!run) return failFrom(run.error(), "couldn't read a frame: {}", run.error().message);
  std::string got = run->readAll();
  const RunEnd& end = run->finish();
  // For a 1920 × 1080 RGB frame, n is 6220800; one byte short fails.
  if (got.size() < n) return std::unexpected(grabError(end, run->errorOutput()));
  // Bytes past n are dropped.
  return std::vector<uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace gb
