#include "analysis/probe.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "analysis/detect.h"
#include "analysis/load.h"
#include "log/log.h"
#include "process/child.h"
#include "process/ffmpeg_run.h"
#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace {

// ffmpeg's description text is read with these patterns. RE2 matches
// leftmost-first and its "." never crosses a line feed, so every match lies
// within one line of the text.
struct Patterns {
  RE2 duration{R"(Duration: (\d+):(\d+):(\d+(?:\.\d+)?))"};
  RE2 videoSize{R"(Stream #.*Video: .*?, (\d{2,5})x(\d{2,5})[ ,\[])"};
  RE2 fps{R"(, (\d+(?:\.\d+)?) fps)"};
  RE2 tbr{R"(, (\d+(?:\.\d+)?) tbr)"};
  RE2 audio{R"(Stream #.*Audio: )"};
  RE2 mono{R"(Stream #.*Audio: .*, (mono|1 channels)[,( ])"};
  RE2 rotation{R"((?:rotate\s*:\s*|rotation of )(-?\d+))"};
  RE2 sar{R"(\d{2,5}x\d{2,5} ?\[SAR (\d+):(\d+) )"};
  RE2 demuxer{R"(Input #\d+, ([^,]+)[^\n]*?, from )"};
  RE2 emptyAudio{R"(Audio: .*, 0 channels)"};
  RE2 pixelFormat{R"(Video: [^,]+, ([0-9a-z_]+))"};

  Patterns() {
    for (const RE2* re : {&duration, &videoSize, &fps, &tbr, &audio, &mono, &rotation, &sar, &demuxer,
                          &emptyAudio, &pixelFormat}) {
      if (!re->ok()) {
        std::fprintf(stderr, "bad probe pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

// Compiled at program start; a broken pattern stops the program there.
const Patterns kPatterns;

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string lastElement(const std::string& path) {
  std::string name = utf8Path(pathFromUtf8(path).filename());
  return name.empty() ? path : name;
}

// Calls `each` with every line of `text`; stops when it returns true.
template <class Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (each(text.substr(0, nl)) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The first line of `text` that mentions "Video:".
std::string_view firstVideoLine(std::string_view text) {
  std::string_view found;
  forEachLine(text, [&](std::string_view line) {
    if (line.find("Video:") == std::string_view::npos) return false;
    found = line;
    return true;
  });
  return found;
}

// An audio stream that declares no channels (a streaming segment's empty
// track) carries no sound and cannot be decoded.
bool hasSoundStream(std::string_view text) {
  bool found = false;
  forEachLine(text, [&](std::string_view line) {
    re2::StringPiece in(line.data(), line.size());
    found = RE2::PartialMatch(in, kPatterns.audio) && !RE2::PartialMatch(in, kPatterns.emptyAudio);
    return found;
  });
  return found;
}

// The rate ffmpeg gives the decoded pictures, from the average rate (fps)
// and the base rate (tbr) it printed. They differ for variable-rate
// sources, where ffmpeg makes a steady stream at the base rate; the average
// holds when the base is a field rate (twice the average) or implausibly
// high, as ffmpeg judges it.
double pictureRate(double fps, double tbr) {
  if (tbr <= 0) return fps;
  if (fps <= 0) return tbr;
  if (tbr > 210 && fps < 70) return fps;
  if (std::fabs(tbr - 2 * fps) <= 0.01 * tbr) return fps;
  return tbr;
}

// Demuxers that read a single picture file.
bool isPictureDemuxer(std::string_view name) { return name.ends_with("_pipe"); }

// Containers without an index to seek by.
bool seeksByDecoding(std::string_view name) {
  static constexpr std::string_view kNames[] = {"mpegts", "mpegtsraw", "mpeg",      "mpegvideo", "h264",
                                                "hevc",   "m4v",       "cavsvideo", "vc1",       "h263",
                                                "h261",   "dirac",     "avs2",      "avs3",      "mjpeg"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// A one-picture source: a picture file, or a video of a single frame.
bool isStill(std::string_view demuxer, double fps, double duration) {
  if (isPictureDemuxer(demuxer)) return true;
  return duration > 0 && fps > 0 && duration * fps < 1.5;
}

// A length ffmpeg guessed from the bit rate (raw streams) can be far off.
bool estimatedDuration(std::string_view text) {
  return text.find("Estimating duration from bitrate") != std::string_view::npos;
}

// Length of the first video stream found by copying it to nothing: the
// pictures over the rate, or the last time stamp without a rate. 0 when
// nothing could be read.
double countedDuration(const std::string& ffmpeg, const std::string& path, double fps, std::stop_token stop) {
  auto run = FFmpegRun::start(std::move(stop), ffmpeg,
                              {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-c",
                               "copy", "-f", "null", "-progress", "pipe:1", "-nostats", "-"},
                              {.output = RunOutput::Text});
  if (!run) return 0;
  const std::string out = run->readAll();
  run->finish();
  int64_t frames = 0, outUs = 0;
  forEachLine(out, [&](std::string_view line) {
    if (line.starts_with("frame=")) parseNumber(line.substr(6), frames);
    if (line.starts_with("out_time_us=")) parseNumber(line.substr(12), outUs);
    return false;
  });
  if (frames > 0 && fps > 0) return static_cast<double>(frames) / fps;
  return outUs > 0 ? static_cast<double>(outUs) / 1e6 : 0;
}

}  // namespace

Json toJson(const VideoInfo& v) {
  Json j = Json::object();
  j["path"] = v.path;
  j["name"] = v.name;
  j["width"] = v.width;
  j["height"] = v.height;
  j["fps"] = jsonNumber(v.fps);
  j["duration"] = jsonNumber(v.duration);
  j["hasAudio"] = v.hasAudio;
  if (v.mono) j["mono"] = true;
  if (v.still) j["still"] = true;
  return j;
}

Json toJson(const ProbeResult& r) {
  Json j = Json::object();
  j["info"] = toJson(r.info);
  j["background"] = r.background;
  j["scroll"] = toJson(r.scroll);
  return j;
}

Result<VideoInfo> parseProbeText(const std::string& path, std::string_view text) {
  const Patterns& p = kPatterns;
  re2::StringPiece in(text.data(), text.size());
  VideoInfo v;
  v.path = path;
  v.name = lastElement(path);

  re2::StringPiece w, h;
  if (!RE2::PartialMatch(in, p.videoSize, &w, &h) || !parseNumber(w, v.width) || !parseNumber(h, v.height)) {
    if (text.find("No such file") != std::string_view::npos)
      return fail(ErrorKind::NotFound, "file not found");
    if (text.find("Permission denied") != std::string_view::npos)
      return failBecause(ErrorKind::Io, "can't read that file", "permission denied");
    return fail(ErrorKind::Invalid, "this file doesn't look like a video ffmpeg can read");
  }

  // Pixels that are not square (DV, anamorphic DVDs) are shown wider or
  // narrower than stored; everything is laid out at the displayed size.
  re2::StringPiece sarNum, sarDen;
  int64_t num = 0, den = 0;
  if (RE2::PartialMatch(in, p.sar, &sarNum, &sarDen) && parseNumber(sarNum, num) &&
      parseNumber(sarDen, den) && num > 0 && den > 0 && num != den) {
    v.width = static_cast<int>(std::max<int64_t>(1, std::llround(static_cast<double>(v.width) * num / den)));
  }

  re2::StringPiece rot;
  long long degrees = 0;
  if (RE2::PartialMatch(in, p.rotation, &rot) && parseNumber(rot, degrees) && degrees % 180 != 0) {
    std::swap(v.width, v.height);
  }

  std::string_view line = firstVideoLine(text);
  re2::StringPiece lineIn(line.data(), line.size());
  re2::StringPiece rate;
  double fps = 0, tbr = 0;
  if (RE2::PartialMatch(lineIn, p.fps, &rate) && !parseNumber(rate, fps)) fps = 0;
  if (RE2::PartialMatch(lineIn, p.tbr, &rate) && !parseNumber(rate, tbr)) tbr = 0;
  v.fps = pictureRate(fps, tbr);
  re2::StringPiece pixels;
  if (RE2::PartialMatch(lineIn, p.pixelFormat, &pixels))
    v.pixelFormat = std::string(pixels.data(), pixels.size());

  re2::StringPiece hh, mm, ss;
  double hours = 0, minutes = 0, seconds = 0;
  if (RE2::PartialMatch(in, p.duration, &hh, &mm, &ss) && parseNumber(hh, hours) &&
      parseNumber(mm, minutes) && parseNumber(ss, seconds)) {
    v.duration = 3600 * hours + 60 * minutes + seconds;
  }

  v.hasAudio = hasSoundStream(text);
  v.mono = v.hasAudio && RE2::PartialMatch(in, p.mono);

  re2::StringPiece demuxer;
  RE2::PartialMatch(in, p.demuxer, &demuxer);
  std::string_view format(demuxer.data(), demuxer.size());
  v.seekByDecoding = seeksByDecoding(format);
  v.restamp = format == "mpegvideo" && line.find("Video: mpeg1video") != std::string_view::npos;
  v.still = isStill(format, v.fps, estimatedDuration(text) ? 0 : v.duration);
  if (v.still) v.duration = kStillSeconds;
  return v;
}

Result<VideoInfo> probeDescription(const std::string& ffmpeg, const std::string& path, std::stop_token stop,
                                   std::string* description) {
  // Without an output file ffmpeg always ends with an error; only the text
  // counts. A program that cannot be started says why.
  auto run = FFmpegRun::start(stop, ffmpeg, {"-hide_banner", "-i", path},
                              {.output = RunOutput::Text, .keepErrors = true});
  if (!run) return std::unexpected(run.error());
  std::string text = run->readAll();
  const RunEnd& end = run->finish();
  if (end.stalled)
    return fail(ErrorKind::TimedOut,
                "reading that file got stuck: ffmpeg made no progress for {} s, so it was stopped",
                limitSeconds(noProgressLimit()));
  text += run->errorOutput();
  auto v = parseProbeText(path, text);
  // A description cut short by a signal says nothing about the file.
  if (!v && end.signal != 0 && !end.cancelled) {
    std::string killed = fmt::format("killed by {}", signalText(end.signal));
    return std::unexpected(Error{ErrorKind::FfmpegFailed,
                                 fmt::format("reading that file failed: ffmpeg was {}", killed), killed});
  }
  if (description) *description = std::move(text);
  return v;
}

Result<VideoInfo> Probe(const std::string& ffmpeg, const std::string& path, std::stop_token stop) {
  std::string text;
  auto v = probeDescription(ffmpeg, path, stop, &text);
  if (!v || v->still || (v->duration > 0 && !estimatedDuration(text))) return v;
  // Counting is cheap: nothing is decoded.
  if (double counted = countedDuration(ffmpeg, path, v->fps, stop); counted > 0) v->duration = counted;
  if (isStill({}, v->fps, v->duration)) {
    v->still = true;
    v->duration = kStillSeconds;
  }
  return v;
}

Result<ProbeResult> probePath(const std::string& ffmpeg, std::string_view typed, std::stop_token stop,
                              const DetectProgress& progress) {
  // A path pasted with surrounding quotes (as a file manager's "copy as
  // path" gives it) is accepted.
  std::string_view s = trimSpace(typed);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  // Quotes around nothing but blanks count as no path at all.
  if (trimSpace(s).empty()) return fail(ErrorKind::Invalid, "no file given");
  std::string path(s);
#ifndef _WIN32
  // "~" is the shell's way to write the home folder; a pasted path may use it.
  if (const char* home = std::getenv("HOME"); home && *home && (path == "~" || path.starts_with("~/")))
    path = std::string(home) + path.substr(1);
#endif
  std::error_code ec;
  if (std::filesystem::is_directory(pathFromUtf8(path), ec))
    return fail(ErrorKind::Invalid, "that's a folder, not a video file");

  if (auto st = checkSourceFile(path, "can't find that file"); !st) return std::unexpected(st.error());

  auto info = Probe(ffmpeg, path, stop);
  if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "loading stopped");
  if (!info) return std::unexpected(info.error());

  ProbeResult r;
  r.info = std::move(*info);

  // ---- Background and scroll detection: the one call site. ----
  // A failed detection is not reported: it leaves "#000000" and an empty
  // scroll record.
  // One decoding run serves both: the user waits for this after every
  // file choice.
  auto [background, scroll] = DetectBoth(ffmpeg, r.info, stop, progress);
  // ---- end of the detection call site ----
  if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "loading stopped");
  r.background = background ? *background : std::string("#000000");
  r.scroll = scroll ? *scroll : ScrollInfo{};

  const char* sound = !r.info.hasAudio ? "no sound" : r.info.mono ? "with mono sound" : "with sound";
  logf("step", "Loaded {}", r.info.name);
  // A still picture has no rate or length of its own.
  std::string timing = r.info.still ? std::string("still picture")
                                    : fmt::format("{:.3f} fps · {:.2f} s", r.info.fps, r.info.duration);
  logf("info", "{} × {} · {} · {} · background {} · {}", r.info.width, r.info.height, timing, sound,
       r.background, r.scroll.Describe());
  return r;
}

Result<ProbeResult> loadSource(const std::string& ffmpeg, std::string_view typed, SourceLoads& loads) {
  SourceLoads::Ticket load = loads.begin();
  auto r = probePath(ffmpeg, typed, load.stop, [&](double f) { loads.progress(load.id, f); });
  loads.end(load.id);
  return r;
}

Result<Json> probeRequest(const std::string& ffmpeg, std::string_view body, SourceLoads* loads) {
  auto req = parseJson(body);
  if (!req) return std::unexpected(req.error());
  std::string path;
  if (!req->is_null()) {
    if (!req->is_object())
      return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a probe request", req->type_name());
    if (auto ok = readField(*req, "path", path); !ok) return std::unexpected(ok.error());
  }
  if (!loads) {
    auto r = probePath(ffmpeg, path);
    if (!r) return std::unexpected(r.error());
    return toJson(*r);
  }
  auto r = loadSource(ffmpeg, path, *loads);
  if (!r) return std::unexpected(r.error());
  return toJson(*r);
}

}  // namespace gb
