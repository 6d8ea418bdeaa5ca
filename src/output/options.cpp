/*
 * Maps each setting between its enum and its text spelling, and the options record to and from
 * JSON, and derives one screen's options from the job's. name() and the readers such as fitOf
 * search the same spelling tables, so a known spelling read in and printed out comes back
 * unchanged. fromJson reads the keys in field order and stops at the first error. screenOptions
 * copies the job's options and then overrides the rate, length, format, timecode flag, fit and
 * suffix from the screen.
 */
#include "output/options.h"

namespace gb {

namespace {

// Searches the table in order and returns the text of the first entry holding `v`.
template <class E, size_t N>
std::string_view spellingOf(const Spelling<E> (&table)[N], E v) {
  for (const auto& s : table)
    if (s.value == v) return s.text;
  return {};  // not reached: every value has a spelling
}

// Reads a text member through `read`; a missing member or null leaves
// `field` as it was.
template <class E>
Status readSetting(const Json& j, std::string_view key, E (*read)(std::string_view), E& field) {
  const Json* v = member(j, key);
  if (v == nullptr || v->is_null()) return {};
  std::string text;
  // A failed read returns its error and leaves `field` untouched; only a text that was read goes
  // through `read`, which turns an unknown spelling into the setting's catch-all.
  if (auto st = readField(j, key, text); !st) return st;
  field = read(text);
  return {};
}

}  // namespace

std::string_view name(FitMode v) { return spellingOf(kFitSpellings, v); }
std::string_view name(FileFormat v) { return spellingOf(kFormatSpellings, v); }
std::string_view name(FileNaming v) { return spellingOf(kNamingSpellings, v); }
std::string_view name(TimecodeFor v) { return spellingOf(kTimecodeSpellings, v); }
std::string_view name(ContentKind v) { return spellingOf(kContentSpellings, v); }

FitMode fitOf(std::string_view text) { return spelt(kFitSpellings, text).value_or(FitMode::Auto); }
FileFormat formatOf(std::string_view text) { return spelt(kFormatSpellings, text).value_or(FileFormat::MP4); }
FileNaming fileNamesOf(std::string_view text) {
  return spelt(kNamingSpellings, text).value_or(FileNaming::Size);
}
TimecodeFor timecodeOf(std::string_view text) {
  return spelt(kTimecodeSpellings, text).value_or(TimecodeFor::Screen);
}
ContentKind contentOf(std::string_view text) {
  return spelt(kContentSpellings, text).value_or(ContentKind::Static);
}

Json toJson(const Options& o) {
  Json j = Json::object();
  j["fps"] = jsonNumber(o.FPS);
  j["duration"] = jsonNumber(o.Duration);
  j["fit"] = name(o.Fit);
  j["background"] = o.Background;
  j["bitrateMbps"] = jsonNumber(o.BitrateMbps);
  j["format"] = name(o.Format);
  j["fileNames"] = name(o.FileNames);
  j["screenFps"] = o.ScreenFPS;
  j["screenLen"] = o.ScreenLen;
  j["timecode"] = name(o.Timecode);
  j["tcStart"] = o.TCStart;
  j["content"] = name(o.Content);
  return j;
}

Status fromJson(const Json& j, Options& out) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into the options", j.type_name());
  Status st;
  // Once `st` holds an error, every later key is skipped. The first error is returned, and the
  // fields read before it keep their new values.
  auto read = [&](std::string_view key, auto& field) {
    if (st) st = readField(j, key, field);
  };
  // Here `read` is the spelling reader passed in, such as fitOf; it shadows the lambda above
  // within this body.
  auto setting = [&](std::string_view key, auto read, auto& field) {
    if (st) st = readSetting(j, key, read, field);
  };
  read("fps", out.FPS);
  read("duration", out.Duration);
  setting("fit", fitOf, out.Fit);
  read("background", out.Background);
  read("bitrateMbps", out.BitrateMbps);
  setting("format", formatOf, out.Format);
  setting("fileNames", fileNamesOf, out.FileNames);
  read("screenFps", out.ScreenFPS);
  read("screenLen", out.ScreenLen);
  setting("timecode", timecodeOf, out.Timecode);
  read("tcStart", out.TCStart);
  setting("content", contentOf, out.Content);
  return st;
}

// For example, FPS 0 with a 25 fps source gives 25; FPS 0 with a source rate of 0 gives 30.
double effectiveFPS(const Options& o, double sourceFPS) {
  if (o.FPS > 0) return o.FPS;
  if (sourceFPS > 0) return sourceFPS;
  return 30;
}

Options screenOptions(const Screen& s, const Options& job) {
  Options o = job;
  // The screen's value counts only when the job allows it and the screen's value is above 0;
  // otherwise the job's value stays.
  if (job.ScreenFPS && s.FPS > 0) o.FPS = s.FPS;
  if (job.ScreenLen && s.Len > 0) o.Duration = s.Len;
  // A screen's file type and content kind are kept as the page saved them;
  // a file type other than the four exact spellings leaves the job's.
  if (auto f = spelt(kFormatSpellings, s.File)) o.Format = *f;
  // TC is always decided by the job's setting; the screen's own flag is used only under Screen.
  switch (job.Timecode) {
    case TimecodeFor::All:
      o.TC = true;
      break;
    case TimecodeFor::Off:
      o.TC = false;
      break;
    case TimecodeFor::Screen:
      o.TC = s.TC;
      break;
  }
  // Wrap is forced only when the job is scrolling and the screen's saved content text is exactly
  // "scrolling".
  if (job.Content == ContentKind::Scrolling && s.Content == name(ContentKind::Scrolling))
    o.Fit = FitMode::Wrap;
  // The suffix follows the final TC, so the names of timecoded files end in "_TC".
  o.Suffix = o.TC ? "_TC" : "";
  return o;
}

}  // namespace gb
