#include "preview/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "output/layout.h"
#include "preview/parallel.h"

namespace gb {

namespace {

constexpr int kTop = 40;        // top of the first item on a page
constexpr int kBottom = 1072;   // no item reaches below this, unless it stands alone
constexpr int kItemGap = 14;    // between two items' blocks
constexpr int kCaption = 26;    // caption band at the top of a block
constexpr int kRowGap = 2;      // between rows, and between the caption and the strip
constexpr int kStripAfter = 6;  // between the strip and the first row
constexpr int kMinStrip = 8;    // thinnest overview strip
constexpr double kScaleStep = 0.02;
constexpr double kMinScale = 0.05;

// v rounded to an even number (half of it rounded, halves away from zero,
// then doubled), at least 2.
int evenAtLeast2(double v) { return std::max(2, static_cast<int>(2 * std::round(v / 2))); }

}  // namespace

pvGeometry previewItem::geometry() const {
  pvGeometry g;
  if (Scale >= 1) {
    g.sw = Size.w;
    g.sh = Size.h;
  } else {
    g.sw = evenAtLeast2(Scale * Size.w);
    g.sh = evenAtLeast2(Scale * Size.h);
  }
  g.rows = std::max(0, (g.sw + kPreviewW - 1) / kPreviewW);
  if (g.sw > kPreviewW) {
    g.sv = evenAtLeast2(static_cast<double>(kPreviewW) * g.sh / g.sw);
    g.sv = std::min(std::max(g.sv, kMinStrip), g.sh);
  }
  return g;
}

int previewItem::height() const {
  const pvGeometry g = geometry();
  // The caption, then each row with a 2 px gap above it. A strip adds its
  // own height and 6 px: 2 px above it, and 6 px instead of 2 below it.
  const int h = kCaption + g.rows * (kRowGap + g.sh);
  return g.sv == 0 ? h : h + g.sv + kRowGap + (kStripAfter - kRowGap);
}

pvRects previewItem::rects() const {
  const pvGeometry g = geometry();
  pvRects r;
  int top = Y + kCaption + kRowGap;
  if (g.sv > 0) {
    r.strip = pvRect{.X = 0, .Y = top, .W = kPreviewW, .H = g.sv, .SrcX = 0};
    top += g.sv + kStripAfter;
  }
  // A ribbon narrower than the page is centred on an even column, so that
  // chroma-subsampled video keeps its pixel pairs.
  int x = 0;
  if (g.sw < kPreviewW) {
    x = (kPreviewW - g.sw) / 2;
    x -= x % 2;
  }
  for (int k = 0; k < g.rows; ++k) {
    const int src = k * kPreviewW;
    r.rows.push_back(pvRect{.X = x,
                            .Y = top + k * (g.sh + kRowGap),
                            .W = std::min(kPreviewW, g.sw - src),
                            .H = g.sh,
                            .SrcX = src});
  }
  return r;
}

Json toJson(const previewItem& it) {
  Json j = Json::object();
  j["size"] = toJson(it.Size);
  j["mode"] = name(it.Mode);
  j["label"] = it.Label;
  j["detail"] = it.Detail;
  j["scale"] = jsonNumber(it.Scale);
  j["page"] = it.Page;
  j["y"] = it.Y;
  // Where the ribbon's pixels go on its page, so that the page can draw a
  // quick picture into the same places while the full one is being made.
  pvGeometry g = it.geometry();
  j["scaled"] = Json{{"w", g.sw}, {"h", g.sh}};
  auto rect = [](const pvRect& r) {
    return Json{{"x", r.X}, {"y", r.Y}, {"w", r.W}, {"h", r.H}, {"srcX", r.SrcX}};
  };
  pvRects r = it.rects();
  j["strip"] = r.strip ? rect(*r.strip) : Json(nullptr);
  j["rows"] = Json::array();
  for (const pvRect& row : r.rows) j["rows"].push_back(rect(row));
  return j;
}

Json toJson(const std::vector<previewItem>& items) {
  Json j = Json::array();
  for (const previewItem& it : items) j.push_back(toJson(it));
  return j;
}

std::vector<previewItem> previewItems(const VideoInfo& info, const std::vector<target>& targets,
                                      const smart::PlanLookup& smartPlan) {
  // A plan not made yet costs a decode of the source and an analysis: the
  // distinct sizes are planned side by side (the cache lets the widths of one
  // height share their decode), then the items are laid out in order.
  std::map<std::pair<int, int>, smart::PlanRef> plans;  // by height and width; null: no plan
  if (smartPlan) {
    for (const target& t : targets) {
      if (ResolveMode(info.width, info.height, t.Size, t.Opt) == FitMode::Smart) plans[{t.Size.h, t.Size.w}];
    }
    std::vector<decltype(plans)::value_type*> asks;
    for (auto& entry : plans) asks.push_back(&entry);
    forEachParallel(asks.size(), [&](size_t i) {
      const auto& [h, w] = asks[i]->first;
      if (auto p = smartPlan({w, h})) asks[i]->second = *p;
    });
  }

  std::vector<previewItem> items;
  std::map<std::tuple<int, int, FitMode>, size_t> seen;
  for (const target& t : targets) {
    FitMode mode = ResolveMode(info.width, info.height, t.Size, t.Opt);
    smart::PlanRef plan;
    if (mode == FitMode::Smart) {
      if (auto it = plans.find({t.Size.h, t.Size.w}); it != plans.end()) plan = it->second;
      if (!plan) mode = FitMode::Center;
    }

    auto key = std::make_tuple(t.Size.w, t.Size.h, mode);
    auto found = seen.find(key);
    if (found == seen.end()) {
      previewItem it;
      it.Size = t.Size;
      it.Mode = mode;
      it.opt = t.Opt;
      it.opt.Fit = mode;
      const Outputs files = filesFor(info.path, t).rendered;
      it.file = files.H264.empty() ? files.HAP : files.H264;
      it.Detail = layoutWords(info, t.Size, it.opt);
      it.plan = std::move(plan);
      found = seen.emplace(key, items.size()).first;
      items.push_back(std::move(it));
    }

    std::string& label = items[found->second].Label;
    for (const Screen& s : t.Screens) {
      const std::string l = s.Label();
      if (l.empty() || fmt::format(", {}, ", label).find(fmt::format(", {}, ", l)) != std::string::npos)
        continue;
      if (!label.empty()) label += ", ";
      label += l;
    }
  }
  return items;
}

std::string layoutWords(const VideoInfo& info, gb::Size size, const Options& o) {
  const Layout l = PlanLayout(info.width, info.height, size, o);
  switch (o.Fit) {
    case FitMode::Wrap:
      return fmt::format("Seamless for scrolling, {} {}", l.Tiles, l.Tiles == 1 ? "copy" : "copies");
    case FitMode::Smart:
      return "Smart extend";
    case FitMode::Cut:
      return fmt::format("{} tiles edge to edge", l.Tiles);
    case FitMode::Auto:
    case FitMode::Center:
      break;
  }
  if (l.Offset < 0) return "1 tile, cropped to the middle";
  std::string words = fmt::format("{} whole tile{} of {} px", l.Tiles, l.Tiles == 1 ? "" : "s", l.TileW);
  if (l.Offset + l.GapEnd > 0) words += ", background at the ends";
  return words;
}

int layoutPreview(std::vector<previewItem>& items) {
  int page = 0;
  int y = kTop;
  for (previewItem& it : items) {
    // Shrink only what would not fit even on a page of its own. The scale
    // goes down by repeated subtraction, so its values are those of the
    // sequence 1, 0.98, 0.96, ... as doubles.
    it.Scale = 1;
    int h = it.height();
    while (h > kBottom - kTop && it.Scale > kMinScale) {
      it.Scale -= kScaleStep;
      h = it.height();
    }
    if (y > kTop && y + h > kBottom) {
      ++page;
      y = kTop;
    }
    it.Page = page;
    it.Y = y;
    y += h + kItemGap;
  }
  return page + 1;
}

}  // namespace gb
