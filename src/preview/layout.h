// Preview layout: the ribbons of a job as items on 1920 × 1080 preview pages.
//
// Each distinct output (size and layout mode) becomes one item. An item is
// drawn at true pixel size where it fits; a ribbon wider than the page is cut
// into rows of at most 1920 px stacked under each other, and gets a thin
// overview strip showing it whole, squeezed to 1920 px. Items too tall for a
// page of their own are shrunk in steps of 2 %.
//
// Everything here is plain arithmetic on the items; the geometry is derived
// from `Size` and `Scale` on every call and never cached, so changing an
// item's `Scale` or `Y` is all it takes to move it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "output/options.h"
#include "output/size.h"
#include "output/targets.h"
#include "smart/cache.h"
#include "util/json.h"

namespace gb {

// Page size of every preview picture and preview video.
inline constexpr int kPreviewW = 1920;
inline constexpr int kPreviewH = 1080;

// Where a page's text goes, in page pixels: the title and each item's size
// start at kPageLeft; the header line and each item's layout words end at
// kPageRight. Baselines are from the page's top (header, title) or from the
// top of an item's block (its caption line).
inline constexpr int kPageLeft = 16;
inline constexpr int kPageRight = kPreviewW - 16;
inline constexpr int kHeaderBaseline = 27;
inline constexpr int kTitleBaseline = 28;
inline constexpr int kTitleGap = 32;  // at least between the title and the header line
inline constexpr int kCaptionBaseline = 20;
inline constexpr int kLabelGap = 14;  // between an item's size and its screens' labels
inline constexpr int kWordsGap = 40;  // at least between the labels and the layout words

// One rectangle to paste onto a page: top-left corner (X, Y) on the page,
// size W × H, and SrcX, the left edge of the slice in the scaled ribbon.
struct pvRect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  int SrcX = 0;
  bool operator==(const pvRect&) const = default;
};

// An item's size on the page, in page pixels.
struct pvGeometry {
  int sw = 0;    // scaled width
  int sh = 0;    // scaled height
  int rows = 0;  // rows of at most 1920 px
  int sv = 0;    // overview strip height; 0 when there is no strip
  bool operator==(const pvGeometry&) const = default;
};

// What to paste for one item at its current `Y`: the overview strip (1920
// wide, at x 0; none when the ribbon fits one row) and one rectangle per row.
struct pvRects {
  std::optional<pvRect> strip{};
  std::vector<pvRect> rows{};
};

// One ribbon of the preview.
struct previewItem {
  gb::Size Size{};                 // "size": the output's width and height
  FitMode Mode = FitMode::Center;  // "mode": the layout mode used (resolved, never Auto)
  std::string Label{};             // "label": labels of the screens sharing this output, ", " between
  std::string Detail{};            // "detail": the layout in words (layoutWords)
  double Scale = 1;                // "scale": drawing scale, 1 for true size
  int Page = 0;                    // "page": page the item stands on, from 0
  int Y = 0;                       // "y": top of the item's block on its page
  Options opt{};                   // the output's options with Fit set to Mode
  std::string file{};              // the rendered file: the H.264 one, else the HAP one
  smart::PlanRef plan;             // mode Smart: the plan the ribbon is drawn with

  pvGeometry geometry() const;

  // Height of the item's block: caption band, strip with its gaps, rows.
  int height() const;

  // The strip and row rectangles for the item's current `Y`.
  pvRects rects() const;
};

// {"size", "mode", "label", "detail", "scale", "page", "y"}, with the
// geometry: "scaled" {"w", "h"}, "strip" (null when there is none) and
// "rows", rectangles {"x", "y", "w", "h", "srcX"} as rects() gives them;
// the internal fields are not sent.
Json toJson(const previewItem& it);
// An array; an empty list gives [].
Json toJson(const std::vector<previewItem>& items);

// One item per distinct (width, height, mode) of the targets, in order of
// first appearance, with the labels of all their screens, each once. A
// "smart" output's plan comes from `smartPlan` (the App's plan cache, so a
// job of the same source and size does not plan again) and stays with the
// item for drawing; a size without a plan is previewed as "center".
std::vector<previewItem> previewItems(const VideoInfo& info, const std::vector<target>& targets,
                                      const smart::PlanLookup& smartPlan);

// The caption words for an output of `size` laid out by `o.Fit`, such as
// "94 whole tiles of 142 px, background at the ends".
std::string layoutWords(const VideoInfo& info, gb::Size size, const Options& o);

// Sets `Scale`, `Page` and `Y` of every item, top to bottom from y 40 with
// 14 px between items, starting a new page when an item would pass y 1072.
// Returns the number of pages, at least 1.
int layoutPreview(std::vector<previewItem>& items);

}  // namespace gb
