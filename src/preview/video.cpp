/*
 * Turns laid-out preview items into one video per page: previewVideoGraph pastes each item's
 * rendered file, piece by piece, onto a still page image, previewVideoArgs wraps that graph in
 * ffmpeg arguments, and makePreviewVideo runs them page after page. The graph's input t and the
 * arguments' t-th -i name the same item, because both skip other pages' items in the same order.
 */
#include "preview/video.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "output/audio.h"
#include "output/encode.h"
#include "output/loop.h"
#include "preview/page.h"
#include "preview/png.h"
#include "preview/raster.h"
#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace {

// A new, empty "vistrope-preview-<number>.png" in the temporary folder.
Result<TempFile> createPageImage() { return makeTempFile("vistrope-preview-", ".png"); }

// Writes `data` over the whole of the existing file `path`.
Status writeInto(const std::string& path, std::string_view data) {
  // Without O_CREAT the file must already exist, as createPageImage makes it.
  auto fd = openFile(pathFromUtf8(path), O_WRONLY | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = writeAll(fd->get(), data, path); !st) return st;
  // A failure reported only at close still fails the write.
  return fd->close(path);
}

}  // namespace

std::vector<std::string> previewVideoFiles(std::string_view source, int pages) {
  std::string base =
      std::string(source.substr(0, source.size() - pathExtension(source).size())) + "_PREVIEW_1920x1080";
  std::vector<std::string> out;
  // Zero or negative `pages` gives an empty list.
  for (int p = 0; p < pages; ++p)
    out.push_back(p == 0 ? base + ".mp4" : fmt::format("{}_page{}.mp4", base, p + 1));
  return out;
}

std::string previewVideoGraph(const std::vector<previewItem>& items, int page) {
  std::string g = "[0:v]format=yuv444p,setsar=1[b0]";
  std::string current = "b0";
  // k numbers canvases across the whole page so labels never repeat; t is the item's ffmpeg input
  // number, the first being 1.
  int k = 0;
  int t = 0;
  auto overlay = [&](const pvRect& r, int j) {
    ++k;
    std::string next = fmt::format("b{}", k);
    g += fmt::format(";[{}][p{}_{}]overlay=x={}:y={}:format=yuv444[{}]", current, t, j, r.X, r.Y, next);
    current = std::move(next);
  };
  for (const previewItem& it : items) {
    if (it.Page != page) continue;
    ++t;
    const pvGeometry geo = it.geometry();
    const pvRects r = it.rects();
    g += fmt::format(";[{}:v]", t);
    if (geo.sw != it.Size.w || geo.sh != it.Size.h)
      g += fmt::format("scale={}:{}:flags=area,", geo.sw, geo.sh);
    // A strip and two rows on input 1 give split=3 into [r1_0][r1_1][r1_2]; the strip takes copy
    // 0.
    const int n = int(r.rows.size()) + (r.strip ? 1 : 0);
    g += fmt::format("setsar=1,format=yuv444p,split={}", n);
    for (int j = 0; j < n; ++j) g += fmt::format("[r{}_{}]", t, j);
    int j = 0;
    if (r.strip) {
      // The strip is the whole picture scaled into the strip's box.
      g += fmt::format(";[r{}_0]scale={}:{}:flags=area[p{}_0]", t, r.strip->W, r.strip->H, t);
      overlay(*r.strip, 0);
      j = 1;
    }
    for (const pvRect& row : r.rows) {
      // A W × H crop from column SrcX and top row 0, pasted at the row's X, Y.
      g += fmt::format(";[r{}_{}]crop={}:{}:{}:0[p{}_{}]", t, j, row.W, row.H, row.SrcX, t, j);
      overlay(row, j);
      ++j;
    }
  }
  // With no item on the page, b0 itself becomes [v].
  return g + fmt::format(";[{}]format=yuv420p[v]", current);
}

std::vector<std::string> previewVideoArgs(const VideoInfo& info, const std::vector<previewItem>& items,
                                          int page, double length, double fps, const std::string& pageImage,
                                          const std::string& out,
                                          const std::vector<std::string>& soundInput) {
  const std::string rate = fmtFPS(fps);
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y",         "-progress", "pipe:1", "-nostats",
                                "-loop",        "1",        "-framerate", rate,        "-i",     pageImage};
  // inputs ends as 1 plus the page's items, which is the index of the sound input: two items give
  // inputs 0 to 2 and the sound at 3:a:0.
  int inputs = 1;
  for (const previewItem& it : items) {
    if (it.Page != page) continue;
    a.insert(a.end(), {"-stream_loop", "-1", "-i", it.file});
    ++inputs;
  }
  if (info.hasAudio && !soundInput.empty()) {
    a.insert(a.end(), soundInput.begin(), soundInput.end());
  } else if (info.hasAudio) {
    a.insert(a.end(), {"-stream_loop", "-1", "-i", info.path});
  }
  a.insert(a.end(), {"-filter_complex", previewVideoGraph(items, page), "-map", "[v]"});
  if (info.hasAudio)
    a.insert(a.end(), {"-map", fmt::format("{}:a:0", inputs), "-c:a", "aac", "-b:a", "192k", "-ar", "48000",
                       "-ac", "2"});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "18", "-profile:v", "high"});
  // Every input loops without end, so -t alone decides where the output stops.
  a.insert(a.end(), {"-r", rate, "-t", fmt::format("{:.3f}", length)});
  a.insert(a.end(), {"-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-colorspace", "smpte170m"});
  a.insert(a.end(), {"-color_range", "tv", "-movflags", "+faststart", out});
  return a;
}

Status makePreviewVideo(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& info,
                        const std::vector<previewItem>& items, int pages, double length, double fps,
                        const std::vector<std::string>& files, const ProgressFn& progress) {
  const std::string title = info.name.substr(0, info.name.size() - pathExtension(info.name).size());
  // Only the sound of the loop is used; its picture is a token one.
  std::optional<LoopedSource> loop;
  Options looped;
  looped.Duration = length;
  // A loop is made only when the source has sound and needsLoop says `length` seconds need one;
  // otherwise soundInput stays empty and previewVideoArgs loops the source itself.
  if (info.hasAudio && needsLoop(info, looped)) {
    auto made = newLoop(info, fps, {"scale=16:16", 16, 16, "yuv444p"});
    if (!made) return std::unexpected(made.error());
    loop = std::move(*made);
    if (auto st = fillLoop(stop, ffmpeg, info, *loop, nullptr); !st) return st;
  }
  const std::vector<std::string> soundInput = loop ? loop->soundInput() : std::vector<std::string>();
  // Every page image lives until the encoder returns.
  std::vector<TempFile> images;
  // Stops at the shorter of `pages` and `files`.
  for (int p = 0; p < pages && size_t(p) < files.size(); ++p) {
    auto image = createPageImage();
    if (!image) return std::unexpected(image.error());
    // Held in `images` before it is written, so an early return below still leaves it owned.
    images.push_back(std::move(*image));
    Image base = previewBase(items, p, pages, title, "");
    auto png = encodePNG(base.pix, base.w, base.h, PngLevel::Default);
    if (!png) return std::unexpected(png.error());
    if (auto st = writeInto(images.back().path(), *png); !st) return st;

    auto args =
        previewVideoArgs(info, items, p, length, fps, images.back().path(), files[size_t(p)], soundInput);
    ProgressFn pageProgress = [&progress, p, pages](double x) {
      // Page p fills the share from p/pages to (p+1)/pages: with 4 pages, half of page 2 (p = 1)
      // reports 0.375.
      if (progress) progress((x + p) / pages);
    };
    if (auto st = runFFmpeg(stop, ffmpeg, args, pageProgress, length); !st) return st;
  }
  if (progress) progress(1);
  return {};
}

}  // namespace gb
