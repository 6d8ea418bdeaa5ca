/*
 * Builds and runs the ffmpeg encode of one output target. FilterGraph scales the source to a tile,
 * doubles it into a strip and fits the strip to the output. EncodeArgs adds the H.264 and HAP
 * branches and the sound graph, then one outputArgs block per file. prepareEncode must run first:
 * it resolves the options, fills a loop when the output outlasts its source, and prepares the
 * sound. Encode then runs ffmpeg, continuing the progress after the loop's share.
 */
#include "output/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "output/layout.h"
#include "output/ltc.h"
#include "process/watchdog.h"
#include "util/text.h"

namespace gb {

namespace {

// Extra scaler flags for exact rounding and full chroma precision, used by every scale step here.
constexpr const char* kScaleFlags = "accurate_rnd+full_chroma_int+full_chroma_inp";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::string fmtFPS(double fps) {
  // The tolerance maps 29.97002 to "30000/1001"; 25.0 falls through to shortNum.
  if (std::fabs(fps - 29.97) < 0.01) return "30000/1001";
  if (std::fabs(fps - 59.94) < 0.01) return "60000/1001";
  if (std::fabs(fps - 23.976) < 0.01) return "24000/1001";
  return shortNum(fps);
}

// " #ff8800 " gives "FF8800"; "#fff" or a non-hexadecimal letter gives "000000".
std::string bgHex(std::string_view colour) {
  std::string_view s = trimSpace(colour);
  if (s.starts_with('#')) s.remove_prefix(1);
  if (s.size() != 6) return "000000";
  std::string out;
  for (char c : s) {
    if (!isHex(c)) return "000000";
    out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::string FilterGraph(const VideoInfo& src, Size out, const Options& o) {
  const Layout l = PlanLayout(src.width, src.height, out, o);
  // The restamp step runs before the scaling and the rate step after it, both only when o.FPS is
  // above 0.
  std::string g =
      fmt::format("[0:v]{}scale={}:{}:flags=lanczos+{}:out_color_matrix=bt601:out_range=tv,setsar=1",
                  o.FPS > 0 ? restampStep(src) : "", l.TileW, out.h, kScaleFlags);
  if (o.FPS > 0) g += ",fps=" + fmtFPS(o.FPS);
  g += "[s0]";

  std::string label = "s0";
  // Each pass doubles the copies. For 3 tiles, s1 holds 2 and s2 holds 4, then count reaches 4 and
  // the loop stops; the crop below drops the surplus. One tile makes no split.
  for (int64_t count = 1, k = 1; count < l.Tiles; count *= 2, ++k) {
    std::string next = fmt::format("s{}", k);
    g += fmt::format(";[{}]split[a{}][b{}];[a{}][b{}]hstack=inputs=2[{}]", label, k, k, k, k, next);
    label = std::move(next);
  }

  const int64_t strip = static_cast<int64_t>(l.TileW) * l.Tiles;
  // Wrap: 1000 wide with 300-pixel tiles plans 3 tiles, crops 900 and stretches them to 1000.
  if (o.Fit == FitMode::Wrap) {
    g += fmt::format(";[{}]crop={}:{}:0:0", label, strip, out.h);
    // The scaler keeps the picture's shape by tagging stretched pixels as
    // non-square; the ribbon's pixels are square, so the tag is reset.
    if (out.w != strip) g += fmt::format(",scale={}:{}:flags=lanczos+{},setsar=1", out.w, out.h, kScaleFlags);
  } else if (o.Fit == FitMode::Cut) {
    // Cut: the same sizes plan ceil(1000/300) = 4 tiles, a 1200-pixel strip cropped to its left
    // 1000.
    g += fmt::format(";[{}]crop={}:{}:0:0", label, out.w, out.h);
  } else if (l.Offset < 0) {
    // A single tile wider than the ribbon: 300 into 200 gives offset -50, so the crop starts 50
    // pixels in and keeps the middle.
    g += fmt::format(";[{}]crop={}:{}:{}:0", label, out.w, out.h, -l.Offset);
  } else {
    g += fmt::format(";[{}]crop={}:{}:0:0", label, strip, out.h);
    // Whole centred tiles: 3 tiles of 300 in 1000 leave 100, padded as 50 before the strip and 50
    // after.
    if (out.w > strip)
      g += fmt::format(",pad={}:{}:{}:0:color=0x{}", out.w, out.h, l.Offset, bgHex(o.Background));
  }
  return g + "[pre]";
}

std::vector<std::string> videoCodecArgs(double fps, const Options& o) {
  // Fractions truncate to kilobits. 2.5 Mbps gives 2500k for rate and maxrate and a 5000k buffer;
  // the default gives 10000k and 20000k.
  const double mbps = o.BitrateMbps > 0 ? o.BitrateMbps : 10;
  const auto rate = static_cast<int64_t>(1000 * mbps);
  const auto buffer = static_cast<int64_t>(2000 * mbps);
  return {"-c:v",
          "libx264",
          "-profile:v",
          "main",
          "-preset",
          "slow",
          "-b:v",
          fmt::format("{}k", rate),
          "-maxrate",
          fmt::format("{}k", rate),
          "-bufsize",
          fmt::format("{}k", buffer),
          "-g",
          fmt::format("{}", std::llround(fps)),
          "-bf",
          "2",
          "-color_primaries",
          "smpte170m",
          "-color_trc",
          "smpte170m",
          "-colorspace",
          "smpte170m",
          "-color_range",
          "tv"};
}

std::vector<std::string> outputArgs(std::string_view codec, const std::string& path,
                                    const std::string& videoMap, const std::string& audioMap, double fps,
                                    std::string_view extraFilter, const Options& o) {
  std::vector<std::string> a = {"-map", videoMap, "-map", audioMap};
  if (!extraFilter.empty()) append(a, {"-vf", std::string(extraFilter)});
  if (codec == "hap") {
    append(a, {"-c:v", "hap", "-format", "hap", "-chunks", "4", "-compressor", "snappy"});
  } else {
    append(a, videoCodecArgs(fps, o));
  }
  const std::string_view ext = pathExtension(path);
  // PCM only for .mov with timecode; an .mp4 with timecode still gets AAC.
  if (o.TC && equalFold(ext, ".mov")) {
    // Uncompressed 24-bit, so the timecode signal on the right channel survives.
    append(a, {"-c:a", "pcm_s24le", "-ar", "48000", "-ac", "2"});
  } else {
    append(a, {"-c:a", "aac", "-b:a", "320k", "-ar", "48000", "-ac", "2"});
  }
  if (o.TC) {
    if (std::string tc = tmcdTimecode(o.TCStart, fps); !tc.empty()) append(a, {"-timecode", std::move(tc)});
  }
  // A set duration cuts the file at that length to the millisecond. Otherwise the file ends with
  // its shortest stream.
  if (o.Duration > 0) {
    append(a, {"-t", fmt::format("{:.3f}", o.Duration)});
  } else {
    a.push_back("-shortest");
    // The graph's rate step has already made every frame; the muxer's own
    // rate keeping would repeat the last one of AVI and raw sources.
    if (o.FPS > 0) append(a, {"-fps_mode", "passthrough"});
  }
  append(a, {"-movflags", "+faststart"});
  if (equalFold(ext, ".mp4")) append(a, {"-brand", "mp42"});
  a.push_back(path);
  return a;
}

std::vector<std::string> EncodeArgs(const VideoInfo& src, Size out, const Outputs& files,
                                    const AudioSetup& audio, const Options& o,
                                    const std::vector<std::string>& pictureInput) {
  const double fps = effectiveFPS(o, src.fps);
  // Progress goes to standard output as key=value lines, and -nostats keeps ffmpeg's status line
  // off standard error.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y", "-progress", "pipe:1", "-nostats"};
  if (!pictureInput.empty()) {
    a.insert(a.end(), pictureInput.begin(), pictureInput.end());
  } else {
    // With a set duration, a plain source is read round and round until -t ends it.
    if (o.Duration > 0) append(a, {"-stream_loop", "-1"});
    append(a, {"-i", src.path});
  }
  a.insert(a.end(), audio.inputs.begin(), audio.inputs.end());

  // H.264 takes 4:2:0 limited range; HAP takes full-range RGBA converted from BT.601.
  const std::string toRGBA =
      fmt::format("scale=in_color_matrix=bt601:in_range=tv:flags=bicubic+{},format=rgba", kScaleFlags);
  // A looped source arrives as raw frames with even timestamps of their own.
  VideoInfo picture = src;
  if (!pictureInput.empty()) picture.restamp = false;
  std::string graph = FilterGraph(picture, out, o);
  // Only HAP: the strip becomes RGBA as [h]. Both: the strip is split once into [v] and [h]. Only
  // H.264: just [v].
  if (files.H264.empty()) {
    graph += ";[pre]" + toRGBA + "[h]";
  } else if (!files.HAP.empty()) {
    graph += ";[pre]split=2[pm][ph];[pm]format=yuv420p[v];[ph]" + toRGBA + "[h]";
  } else {
    graph += ";[pre]format=yuv420p[v]";
  }
  if (!audio.graph.empty()) graph += ";" + audio.graph;
  append(a, {"-filter_complex", std::move(graph)});

  // Each file takes the next audio map, in the order the files are written;
  // a setup with fewer maps than files shares its last one.
  size_t map = 0;
  // With maps [aud0] and [aud1], H.264 takes [aud0] and HAP takes [aud1], while a HAP-only encode
  // takes [aud0]. No maps falls back to input 1's first sound stream.
  auto nextMap = [&]() -> std::string {
    if (audio.maps.empty()) return "1:a:0";
    const std::string& m = audio.maps[std::min(map, audio.maps.size() - 1)];
    ++map;
    return m;
  };
  // H.264 is added before HAP so it takes the first map, matching prepareAudio's labels.
  if (!files.H264.empty()) append(a, outputArgs("h264", files.H264, "[v]", nextMap(), fps, "", o));
  if (!files.HAP.empty()) append(a, outputArgs("hap", files.HAP, "[h]", nextMap(), fps, "", o));
  return a;
}

namespace {

LoopShape tileLoopShape(const VideoInfo& src, Size out, const Options& o) {
  // The graph's first chain, up to its rate step: the scaling to one tile
  // (the loop's decoder renumbers the pictures itself where needed).
  VideoInfo plain = src;
  plain.restamp = false;
  const std::string graph = FilterGraph(plain, out, o);
  // Skips the leading "[0:v]" label and cuts at "[s0]", or at ",fps=" when that comes first.
  // "[0:v]scale=…,setsar=1,fps=25[s0]" yields "scale=…,setsar=1".
  const size_t from = graph.find(']') + 1;
  size_t end = graph.find("[s0]");
  if (size_t rate = graph.find(",fps=", from); rate < end) end = rate;
  return {graph.substr(from, end - from), PlanLayout(src.width, src.height, out, o).TileW, out.h, "yuv444p"};
}

}  // namespace

std::vector<std::string> EncodeSetup::pictureInput() const {
  return loop ? loop->pictureInput() : std::vector<std::string>();
}

ProgressFn EncodeSetup::afterLoop(const ProgressFn& progress) const {
  // With share 0.3, a main-run report of 0.5 becomes 0.3 + 0.5 × 0.7 = 0.65. An empty `progress`
  // is skipped.
  return [progress, share = share](double x) {
    if (progress) progress(share + x * (1 - share));
  };
}

Result<EncodeSetup> prepareEncode(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src,
                                  const Options& opt, const Outputs& files,
                                  const std::function<LoopShape(const Options&)>& loopShape,
                                  const ProgressFn& progress) {
  const int count = (files.H264.empty() ? 0 : 1) + (files.HAP.empty() ? 0 : 1);
  if (count == 0) return fail(ErrorKind::Invalid, "no output file to write");
  EncodeSetup s;
  // A still with no duration gets kStillSeconds here, and later steps use that value.
  s.o = renderOptions(src, opt);
  s.fps = effectiveFPS(s.o, src.fps);
  if (needsLoop(src, s.o)) {
    auto made = newLoop(src, s.fps, loopShape(s.o));
    if (!made) return std::unexpected(made.error());
    s.loop = std::move(*made);
  }
  // A loop with sound hands over its own looped input; otherwise prepareAudio reads the source.
  auto audio =
      prepareAudio(src, count, s.fps, s.o, s.loop ? s.loop->soundInput() : std::vector<std::string>());
  if (!audio) return std::unexpected(audio.error());
  s.audio = std::move(*audio);
  if (s.loop) {
    // A still gives 0.02. A 10 s source made 30 s long gives 10/40 = 0.25, and the share is never
    // above 0.5.
    s.share = loopShare(src, s.o);
    Status filled = fillLoop(std::move(stop), ffmpeg, src, *s.loop, [&](double x) {
      if (progress) progress(x * s.share);
    });
    if (!filled) return std::unexpected(filled.error());
  }
  return s;
}

Status Encode(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src, Size out,
              const ProgressFn& progress, const Options& opt, const Outputs& files) {
  auto setup = prepareEncode(
      stop, ffmpeg, src, opt, files, [&](const Options& o) { return tileLoopShape(src, out, o); }, progress);
  if (!setup) return std::unexpected(setup.error());
  const Options& o = setup->o;
  const double total = o.Duration > 0 ? o.Duration : src.duration;
  const auto args = EncodeArgs(src, out, files, setup->audio, o, setup->pictureInput());
  Status st = runFFmpeg(std::move(stop), ffmpeg, args, setup->afterLoop(progress), total,
                        stallLimit(static_cast<int64_t>(out.w) * out.h));
  // The file is removed before the result is checked, so a failed run leaves none behind.
  setup->audio.cleanup();
  if (!st) return st;
  if (progress) progress(1);
  return {};
}

}  // namespace gb
