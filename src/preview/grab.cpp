#include "preview/grab.h"

#include <fmt/format.h>

#include "process/child.h"
#include "process/ffmpeg_run.h"
#include "util/text.h"

namespace gb {

std::string grabError(const RunEnd& end, std::string_view errors) {
  std::string why = end.stalled           ? fmt::format("ffmpeg made no progress for {} s, so it was stopped",
                                                        limitSeconds(noProgressLimit()))
                    : end.signal != 0     ? "killed by " + signalText(end.signal)
                    : end.exitStatus == 0 ? std::string("no frame")
                                          : fmt::format("exit status {}", end.exitStatus);
  std::string_view said = trimSpace(errors);
  if (said.empty()) return fmt::format("couldn't read a frame: {}", why);
  return fmt::format("couldn't read a frame: {} {}", why, said);
}

Result<std::vector<uint8_t>> grabRGB(const std::string& ffmpeg, const std::vector<std::string>& args,
                                     size_t n, std::stop_token stop) {
  std::vector<std::string> full = quietArgs();
  full.insert(full.end(), args.begin(), args.end());
  auto run = FFmpegRun::start(stop, ffmpeg, full, {.output = RunOutput::Text, .keepErrors = true});
  if (!run) return fail("couldn't read a frame: {}", run.error().message);
  std::string got = run->readAll();
  const RunEnd& end = run->finish();
  if (got.size() < n) return fail("{}", grabError(end, run->errorOutput()));
  return std::vector<uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace gb
