#include "output/options.h"

namespace gb {

Json toJson(const Options& o) {
  Json j = Json::object();
  j["fps"] = jsonNumber(o.FPS);
  j["duration"] = jsonNumber(o.Duration);
  j["fit"] = o.Fit;
  j["background"] = o.Background;
  j["bitrateMbps"] = jsonNumber(o.BitrateMbps);
  j["format"] = o.Format;
  j["fileNames"] = o.FileNames;
  j["screenFps"] = o.ScreenFPS;
  j["screenLen"] = o.ScreenLen;
  j["timecode"] = o.Timecode;
  j["tcStart"] = o.TCStart;
  j["content"] = o.Content;
  return j;
}

Status fromJson(const Json& j, Options& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal {} into the options", j.type_name());
  Status st;
  auto read = [&](std::string_view key, auto& field) {
    if (st) st = readField(j, key, field);
  };
  read("fps", out.FPS);
  read("duration", out.Duration);
  read("fit", out.Fit);
  read("background", out.Background);
  read("bitrateMbps", out.BitrateMbps);
  read("format", out.Format);
  read("fileNames", out.FileNames);
  read("screenFps", out.ScreenFPS);
  read("screenLen", out.ScreenLen);
  read("timecode", out.Timecode);
  read("tcStart", out.TCStart);
  read("content", out.Content);
  return st;
}

double effectiveFPS(const Options& o, double sourceFPS) {
  if (o.FPS > 0) return o.FPS;
  if (sourceFPS > 0) return sourceFPS;
  return 30;
}

Options screenOptions(const Screen& s, const Options& job) {
  Options o = job;
  if (job.ScreenFPS && s.FPS > 0) o.FPS = s.FPS;
  if (job.ScreenLen && s.Len > 0) o.Duration = s.Len;
  if (s.File == "hap" || s.File == "mov" || s.File == "mp4" || s.File == "both") o.Format = s.File;
  if (job.Timecode == "all") {
    o.TC = true;
  } else if (job.Timecode == "off") {
    o.TC = false;
  } else {
    o.TC = s.TC;
  }
  if (s.Content == "scrolling" && job.Content == "scrolling") o.Fit = "wrap";
  o.Suffix = o.TC ? "_TC" : "";
  return o;
}

}  // namespace gb
