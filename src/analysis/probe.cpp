#include "analysis/probe.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "analysis/detect.h"
#include "log/log.h"
#include "process/child.h"
#include "process/stall.h"
#include "util/files.h"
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

  Patterns() {
    for (const RE2* re : {&duration, &videoSize, &fps, &tbr, &audio, &mono, &rotation}) {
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
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

// The first line of `text` that mentions "Video:".
std::string_view firstVideoLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.find("Video:") != std::string_view::npos) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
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
    if (text.find("No such file") != std::string_view::npos) return fail("file not found");
    return fail("this file doesn't look like a video ffmpeg can read");
  }

  re2::StringPiece rot;
  long long degrees = 0;
  if (RE2::PartialMatch(in, p.rotation, &rot) && parseNumber(rot, degrees) && degrees % 180 != 0) {
    std::swap(v.width, v.height);
  }

  std::string_view line = firstVideoLine(text);
  re2::StringPiece lineIn(line.data(), line.size());
  re2::StringPiece rate;
  if (RE2::PartialMatch(lineIn, p.fps, &rate) || RE2::PartialMatch(lineIn, p.tbr, &rate)) {
    if (!parseNumber(rate, v.fps)) v.fps = 0;
  }

  re2::StringPiece hh, mm, ss;
  double hours = 0, minutes = 0, seconds = 0;
  if (RE2::PartialMatch(in, p.duration, &hh, &mm, &ss) && parseNumber(hh, hours) &&
      parseNumber(mm, minutes) && parseNumber(ss, seconds)) {
    v.duration = 3600 * hours + 60 * minutes + seconds;
  }

  v.hasAudio = RE2::PartialMatch(in, p.audio);
  v.mono = RE2::PartialMatch(in, p.mono);
  return v;
}

Result<VideoInfo> Probe(const std::string& ffmpeg, const std::string& path) {
  // Without an output file ffmpeg always ends with an error; only the text
  // counts. When it cannot be started at all the text stays empty.
  std::string text;
  auto run = runCapture(ffmpeg, {"-hide_banner", "-i", path}, {}, true);
  if (run && run->stalled)
    return fail("reading that file got stuck: ffmpeg made no progress for {} s, so it was stopped",
                kNoProgressLimit.count());
  if (run) text = run->out + run->err;
  return parseProbeText(path, text);
}

Result<ProbeResult> probePath(const std::string& ffmpeg, std::string_view typed) {
  // A path pasted with surrounding quotes (as a file manager's "copy as
  // path" gives it) is accepted.
  std::string_view s = trimSpace(typed);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  // Quotes around nothing but blanks count as no path at all.
  if (trimSpace(s).empty()) return fail("no file given");
  std::string path(s);

  if (auto st = checkSourceFile(path, "can't find that file"); !st) return std::unexpected(st.error());

  auto info = Probe(ffmpeg, path);
  if (!info) return std::unexpected(info.error());

  ProbeResult r;
  r.info = std::move(*info);

  // ---- Background and scroll detection: the one call site. ----
  // A failed detection is not reported: it leaves "#000000" and an empty
  // scroll record.
  // One decoding run serves both: the user waits for this after every
  // file choice.
  auto [background, scroll] = DetectBoth(ffmpeg, r.info);
  // ---- end of the detection call site ----
  r.background = background ? *background : std::string("#000000");
  r.scroll = scroll ? *scroll : ScrollInfo{};

  const char* sound = !r.info.hasAudio ? "no sound" : r.info.mono ? "with mono sound" : "with sound";
  logf("step", "Loaded {}", r.info.name);
  logf("info", "{} × {} · {:.3f} fps · {:.2f} s · {} · background {} · {}", r.info.width, r.info.height,
       r.info.fps, r.info.duration, sound, r.background, r.scroll.Describe());
  return r;
}

Result<Json> probeRequest(const std::string& ffmpeg, std::string_view body) {
  auto req = parseJson(body);
  if (!req) return std::unexpected(req.error());
  std::string path;
  if (!req->is_null()) {
    if (!req->is_object()) return fail("json: cannot unmarshal {} into a probe request", req->type_name());
    if (auto ok = readField(*req, "path", path); !ok) return std::unexpected(ok.error());
  }
  auto r = probePath(ffmpeg, path);
  if (!r) return std::unexpected(r.error());
  return toJson(*r);
}

}  // namespace gb
