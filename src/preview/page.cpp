/*
 * Draws the preview pages. previewBase paints one page's background, header, title and captions.
 * previewPage adds each item's frame to its strip and rows, using the Page and Y that
 * layoutPreview set. previewStill grabs one frame per item, composes every page in parallel and
 * encodes each as a PNG. Frames are matched to items by index.
 */
#include "preview/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "log/log.h"
#include "preview/parallel.h"
#include "preview/png.h"
#include "preview/ribbon_frames.h"
#include "preview/text.h"
#include "util/text.h"

namespace gb {

Image previewBase(const std::vector<previewItem>& items, int page, int pages, std::string_view title,
                  std::string_view note) {
  const PreviewFaces& f = pvLoadFonts();
  Image img = Image::make(kPreviewW, kPreviewH);
  fillImage(img, kPageBackground);

  std::string header = "1:1 pixels, long ribbons cut into 1920 px rows";
  // The page number and the note go in front, so the fixed text stays rightmost, e.g. "at 3.0 s  ·
  // Page 1 of 2  ·  1:1 pixels, ...".
  if (pages > 1) header = fmt::format("Page {} of {}  \u00b7  {}", page + 1, pages, header);
  if (!note.empty()) header = fmt::format("{}  \u00b7  {}", note, header);
  int rw = textWidth(*f.small, header);
  // Right-aligned: the text starts its own width left of kPageRight.
  drawText(img, *f.small, kSecondaryText, kPageRight - rw, kHeaderBaseline, header);
  // The title gets only the room left of the header, less kTitleGap, and fitText fits it to that
  // width.
  drawText(img, *f.title, kPrimaryText, kPageLeft, kTitleBaseline,
           fitText(*f.title, title, kPageRight - rw - kTitleGap - kPageLeft));

  for (const previewItem& it : items) {
    if (it.Page != page) continue;
    int y = it.Y;
    std::string sizeText = fmt::format("{} \u00d7 {}", it.Size.w, it.Size.h);
    std::string words = it.Detail;
    // A scale of 0.86 adds " (shown at 86%)".
    if (it.Scale < 1) words += fmt::format(" (shown at {}%)", std::lround(it.Scale * 100));
    int dw = textWidth(*f.small, words);
    drawText(img, *f.small, kSecondaryText, kPageRight - dw, y + kCaptionBaseline, words);
    // The returned x is where the size text ends; the labels start kLabelGap after it.
    int e = drawText(img, *f.size, kPrimaryText, kPageLeft, y + kCaptionBaseline, sizeText);
    // The labels are fitted between the size text and the right-aligned words, keeping kWordsGap
    // clear.
    if (!it.Label.empty())
      drawText(img, *f.small, kSecondaryText, e + kLabelGap, y + kCaptionBaseline,
               fitText(*f.small, it.Label, kPageRight - dw - kWordsGap - (e + kLabelGap)));
  }
  return img;
}

Image previewPage(const std::vector<previewItem>& items,
                  const std::vector<Result<std::vector<uint8_t>>>& frames, int page, int pages,
                  std::string_view title, std::string_view note) {
  Image img = previewBase(items, page, pages, title, note);
  for (size_t i = 0; i < items.size(); ++i) {
    const previewItem& it = items[i];
    // frames[i] belongs to items[i]; a failed frame leaves only the caption on the page.
    if (it.Page != page || !frames[i]) continue;
    pvGeometry g = it.geometry();
    const std::vector<uint8_t>& full = *frames[i];
    std::vector<uint8_t> shrunk;
    std::span<const uint8_t> scaled = full;
    // Differs only when Scale < 1; otherwise the full frame is pasted as it is.
    if (g.sw != it.Size.w || g.sh != it.Size.h) {
      shrunk = shrinkRGB(full, it.Size.w, it.Size.h, g.sw, g.sh);
      scaled = shrunk;
    }
    pvRects r = it.rects();
    if (r.strip) {
      // The strip is shrunk from the scaled ribbon, not from the full frame, to 1920 × sv.
      std::vector<uint8_t> strip = shrinkRGB(scaled, g.sw, g.sh, r.strip->W, r.strip->H);
      pasteRGB(img, strip, r.strip->W, 0, r.strip->W, r.strip->H, r.strip->X, r.strip->Y);
    }
    // Each row copies its slice of the scaled ribbon, starting at SrcX, with rows g.sw pixels
    // wide.
    for (const pvRect& row : r.rows) pasteRGB(img, scaled, g.sw, row.SrcX, row.W, row.H, row.X, row.Y);
  }
  return img;
}

Result<std::vector<std::string>> previewStill(const std::string& ffmpeg, const VideoInfo& info,
                                              const std::vector<previewItem>& items, int pages, double at) {
  auto started = std::chrono::steady_clock::now();
  // Its destructor writes the log line on every return path, including the early error returns.
  struct LogOnReturn {
    std::chrono::steady_clock::time_point started;
    double at;
    size_t items;
    int pages;
    ~LogOnReturn() {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logf("info", "Preview at {:.1f} s: {} ribbon{} on {} frame{} ({} ms)", at, items, items == 1 ? "" : "s",
           pages, pages == 1 ? "" : "s", ms.count());
    }
  } logLine{started, at, items.size(), pages};

  previewFrameSet got = previewFrames(ffmpeg, info, items, previewGrabTime(info, at));
  // One failed frame fails the whole still before anything is drawn.
  for (auto& f : got.frames)
    if (!f) return std::unexpected(f.error());
  const std::vector<char>& atStart = got.atStart;

  std::string title = info.name.substr(0, info.name.size() - pathExtension(info.name).size());
  std::string note = fmt::format("at {:.1f} s", at);
  // Items with an atStart value of 1 were grabbed at 0.0 s. If all of them were, the note says the
  // asked time couldn't be read; if only some were, it counts them.
  if (auto n = std::count(atStart.begin(), atStart.end(), 1); n == std::ssize(items)) {
    note = fmt::format("at 0.0 s ({:.1f} s couldn't be read)", at);
  } else if (n > 0) {
    note += fmt::format(" ({} ribbon{} at 0.0 s)", n, n == 1 ? "" : "s");
  }
  // Pages are drawn and compressed side by side, each into its own slot.
  std::vector<Result<std::string>> out(size_t(std::max(pages, 0)), fail(""));
  forEachParallel(out.size(), [&](size_t p) {
    Image page = previewPage(items, got.frames, int(p), pages, title, note);
    out[p] = encodePNG(page.pix, page.w, page.h, PngLevel::Fastest);
  });
  std::vector<std::string> pngs;
  // The first page that failed to encode fails the result.
  for (auto& png : out) {
    if (!png) return std::unexpected(png.error());
    pngs.push_back(std::move(*png));
  }
  return pngs;
}

}  // namespace gb
