/*
 * Makes a 1920 × 1080 "stripped" copy of a wide output by cutting its picture into rows up to 1920
 * px wide and stacking them downward from the top left of a black canvas. strippedRows and
 * stripFits decide how many rows there are and whether they fit the canvas height. strippedName
 * and stripNote give the file name and the message shown to the user. strippedGraph builds the
 * filter, strippedArgs wraps it in a full ffmpeg command, and makeStripped checks the fit before
 * one ffmpeg run.
 */
#include "output/stripped.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "output/encode.h"
#include "output/ltc.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr int kRowW = 1920;
constexpr int kCanvasW = 1920;
constexpr int kCanvasH = 1080;

}  // namespace

// Rounds up to whole rows. For example, a width of 5000 gives (5000 + 1919) / 1920 = 3 rows. The
// sum is done in 64 bits so that widths near the int limit do not overflow.
int strippedRows(int width) { return static_cast<int>((static_cast<int64_t>(width) + kRowW - 1) / kRowW); }

// A 5000 × 136 output needs 3 × 136 = 408 rows of height and fits. A 20000 × 136 output needs 11 ×
// 136 = 1496 and does not.
bool stripFits(Size out) { return static_cast<int64_t>(strippedRows(out.w)) * out.h <= kCanvasH; }

// The stem is the H.264 path without its extension. Without an H.264 path, it is the HAP path
// without a trailing "_HAP.mov".
std::string strippedName(std::string_view h264, std::string_view hap, FileFormat format) {
  std::string_view stem;
  if (!h264.empty()) {
    stem = h264.substr(0, h264.size() - pathExtension(h264).size());
  } else {
    stem = hap;
    if (stem.ends_with("_HAP.mov")) stem.remove_suffix(std::string_view("_HAP.mov").size());
  }
  const char* ext = (format == FileFormat::MOV || format == FileFormat::HAP) ? ".mov" : ".mp4";
  return fmt::format("{}_STRIPPED_1920x1080{}", stem, ext);
}

std::string stripNote(Size out) {
  const int n = strippedRows(out.w);
  if (!stripFits(out)) {
    return fmt::format("No 1920 × 1080 stripped version: it needs {} rows of {} px, more than 1080", n,
                       out.h);
  }
  return fmt::format("Also saved as 1920 × 1080 stripped: {} row{} of 1920 px from the top left", n,
                     n == 1 ? "" : "s");
}

// The graph splits the input into n copies. Copy i is cropped at x = 1920·i, and the crop is
// overlaid at y = h·i on the canvas left by the step before, chaining b0 to bn. shortest=1 makes
// each overlay end with the video, because the colour source has no end.
std::string strippedGraph(Size out, double fps) {
  const int n = strippedRows(out.w);
  std::string g = fmt::format("color=c=black:s={}x{}:r={}[b0];[0:v]setsar=1,split={}", kCanvasW, kCanvasH,
                              fmtFPS(fps), n);
  for (int i = 0; i < n; ++i) g += fmt::format("[s{}]", i);
  for (int i = 0; i < n; ++i) {
    // Only the last row can be narrower: at a width of 5000, the third row is 5000 − 3840 = 1160
    // px.
    const int rowW = std::min(out.w - kRowW * i, kRowW);
    g += fmt::format(";[s{}]crop={}:{}:{}:0[c{}]", i, rowW, out.h, kRowW * i, i);
    g += fmt::format(";[b{}][c{}]overlay=x=0:y={}:shortest=1[b{}]", i, i, out.h * i, i + 1);
  }
  return g + fmt::format(";[b{}]format=yuv420p[v]", n);
}

std::vector<std::string> strippedArgs(const VideoInfo& src, Size out, const std::string& input,
                                      const Options& o, const std::string& output) {
  const double fps = effectiveFPS(o, src.fps);
  // The "0:a?" map copies the input's sound when it has any and is skipped without error when it
  // has none.
  std::vector<std::string> a = {"-hide_banner",
                                "-nostdin",
                                "-y",
                                "-progress",
                                "pipe:1",
                                "-nostats",
                                "-i",
                                input,
                                "-filter_complex",
                                strippedGraph(out, fps),
                                "-map",
                                "[v]",
                                "-map",
                                "0:a?",
                                "-c:a",
                                "copy"};
  for (auto& arg : videoCodecArgs(fps, o)) a.push_back(std::move(arg));
  // When TCStart does not read as a timecode, tmcdTimecode returns an empty text and no -timecode
  // is added. An empty TCStart still gives 00:00:00:00.
  if (o.TC) {
    if (std::string tc = tmcdTimecode(o.TCStart, fps); !tc.empty()) {
      a.push_back("-timecode");
      a.push_back(std::move(tc));
    }
  }
  a.insert(a.end(), {"-r", fmtFPS(fps), "-movflags", "+faststart"});
  // The extension is compared without regard to case, so ".MP4" also gets the mp42 brand.
  if (equalFold(pathExtension(output), ".mp4")) a.insert(a.end(), {"-brand", "mp42"});
  a.push_back(output);
  return a;
}

Status makeStripped(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src, Size out,
                    const std::string& input, const Options& o, const std::string& output,
                    const ProgressFn& progress) {
  // Rows below the canvas would be dropped without a word: refuse instead.
  if (!stripFits(out)) {
    return fail(ErrorKind::Invalid,
                "no 1920 × 1080 stripped version: it needs {} rows of {} px, more than 1080",
                strippedRows(out.w), out.h);
  }
  // This is the length that ffmpeg's reported time is measured against for progress: the target's
  // duration when above 0, else the source's.
  const double total = o.Duration > 0 ? o.Duration : src.duration;
  if (auto st = runFFmpeg(std::move(stop), ffmpeg, strippedArgs(src, out, input, o, output), progress, total);
      !st) {
    return st;
  }
  if (progress) progress(1);
  return {};
}

}  // namespace gb
