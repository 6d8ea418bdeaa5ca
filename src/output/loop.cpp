#include "output/loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "output/encode.h"
#include "process/watchdog.h"
#include "util/files.h"
#include "util/io.h"

namespace gb {

namespace {

constexpr int kSoundRate = 48000;
// The most a still's loop file may take.
constexpr int64_t kStillBytes = 64 << 20;

// The rate ffmpeg reads from `text` ("25", "12.5", "30000/1001").
double rateOf(std::string_view text) {
  size_t slash = text.find('/');
  auto number = [](std::string_view s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  if (slash == std::string_view::npos) return number(text);
  double den = number(text.substr(slash + 1));
  return den > 0 ? number(text.substr(0, slash)) / den : 0;
}

}  // namespace

bool needsLoop(const VideoInfo& src, const Options& o) {
  return o.Duration > 0 && (src.still || src.duration <= 0 || o.Duration > src.duration);
}

Options renderOptions(const VideoInfo& src, const Options& o) {
  Options r = o;
  if (src.still && r.Duration <= 0) r.Duration = kStillSeconds;
  return r;
}

double loopShare(const VideoInfo& src, const Options& o) {
  if (src.still) return 0.02;
  const double d = std::max(src.duration, 0.0);
  return d + o.Duration > 0 ? std::min(0.5, d / (d + o.Duration)) : 0;
}

std::vector<std::string> LoopedSource::pictureInput() const {
  return {"-stream_loop", "-1",         "-f", "rawvideo",
          "-pix_fmt",     shape.pixFmt, "-s", fmt::format("{}x{}", shape.w, shape.h),
          "-r",           rate,         "-i", picture.path()};
}

std::vector<std::string> LoopedSource::soundInput() const {
  if (channels == 0) return {};
  return {"-stream_loop", "-1",
          "-f",           "f32le",
          "-ar",          fmt::format("{}", kSoundRate),
          "-ac",          fmt::format("{}", channels),
          "-i",           sound.path()};
}

std::vector<std::string> loopArgs(const VideoInfo& src, double fps, const LoopShape& shape,
                                  const std::string& picture, const std::string& sound) {
  const std::string rate = fmtFPS(fps);
  std::string vf = shape.filter;
  auto then = [&vf](std::string_view step) {
    if (!vf.empty()) vf += ",";
    vf += step;
  };
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y",     "-progress", "pipe:1",
                                "-nostats",     "-i",       src.path, "-map",      "0:v:0"};
  if (src.still) {
    // The rate filter makes nothing of a single picture: repeat it instead,
    // each copy stamped one frame after the last.
    then(fmt::format("loop=loop=-1:size=1,setpts=N/({})/TB", rate));
    // One second's frames spares the repeat a seek for every frame; a huge
    // tile (one tile wider than the screen) gets fewer, down to one.
    const int64_t frameBytes = int64_t{shape.w} * shape.h * 3;
    const int64_t frames = std::clamp<int64_t>(kStillBytes / std::max<int64_t>(frameBytes, 1), 1,
                                               std::max<int64_t>(1, std::llround(rateOf(rate))));
    a.insert(a.end(), {"-frames:v", fmt::format("{}", frames)});
  } else {
    then(fmt::format("{}fps={}", restampStep(src), rate));
  }
  then("format=" + shape.pixFmt);
  a.insert(a.end(), {"-vf", vf, "-fps_mode", "passthrough", "-f", "rawvideo", picture});
  if (src.hasAudio && !sound.empty()) {
    // Gaps in the source's sound become silence, and it starts with the
    // picture; its length is set afterwards, once the frames are counted.
    a.insert(a.end(), {"-map", "0:a:0", "-af", fmt::format("aresample={}:async=1:first_pts=0", kSoundRate),
                       "-ac", src.mono ? "1" : "2", "-c:a", "pcm_f32le", "-f", "f32le", sound});
  }
  return a;
}

Result<LoopedSource> newLoop(const VideoInfo& src, double fps, const LoopShape& shape) {
  LoopedSource loop;
  loop.shape = shape;
  loop.rate = fmtFPS(fps);
  auto picture = makeTempFile("vistrope-loop-", ".raw");
  if (!picture) return std::unexpected(picture.error());
  loop.picture = std::move(*picture);
  if (src.hasAudio) {
    auto sound = makeTempFile("vistrope-loop-", ".pcm");
    if (!sound) return std::unexpected(sound.error());
    loop.sound = std::move(*sound);
    loop.channels = src.mono ? 1 : 2;
  }
  return loop;
}

Status fillLoop(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src, LoopedSource& loop,
                const ProgressFn& progress) {
  const auto args = loopArgs(src, rateOf(loop.rate), loop.shape, loop.picture.path(), loop.sound.path());
  const double total = src.still ? 0 : src.duration;
  const int64_t pixels = static_cast<int64_t>(src.width) * src.height;
  if (auto st = runFFmpeg(std::move(stop), ffmpeg, args, progress, total, stallLimit(pixels)); !st) return st;

  std::error_code ec;
  const auto bytes = std::filesystem::file_size(pathFromUtf8(loop.picture.path()), ec);
  const auto frameBytes = static_cast<uintmax_t>(loop.shape.w) * static_cast<uintmax_t>(loop.shape.h) * 3;
  if (ec || frameBytes == 0 || bytes < frameBytes)
    return fail(ErrorKind::Invalid, "the video gave no picture to repeat");
  loop.frames = static_cast<int64_t>(bytes / frameBytes);

  if (loop.channels > 0) {
    // Cut or pad (with zero bytes, which are silence) the sound to exactly
    // the picture's length, so every loop starts sound and picture together.
    const auto samples = std::llround(static_cast<double>(loop.frames) * kSoundRate / rateOf(loop.rate));
    const auto size = static_cast<off_t>(samples) * loop.channels * 4;
    if (::truncate(loop.sound.path().c_str(), size) != 0) {
      return failBecause(ErrorKind::Io, "can't prepare the looped sound", errnoText(errno));
    }
  }
  return {};
}

}  // namespace gb
