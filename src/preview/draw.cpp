#include "preview/draw.h"

#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>

#include "log/log.h"
#include "output/encode.h"
#include "preview/grab.h"
#include "preview/png.h"
#include "preview/repeat.h"
#include "process/ffmpeg_run.h"
#include "smart/smart.h"
#include "util/assets.h"
#include "util/files.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The one FreeType library of the process. Making and freeing faces goes
// through `mu`, as FreeType asks; each face guards its own glyph loading.
struct FtLib {
  FT_Library lib = nullptr;
  std::mutex mu;
  FtLib() {
    if (FT_Init_FreeType(&lib) != 0) {
      std::fprintf(stderr, "glimmerband: can't start the font rasteriser\n");
      std::abort();
    }
  }
};

FtLib& ftLib() {
  static FtLib* l = new FtLib;  // never freed: faces may be used until exit
  return *l;
}

}  // namespace

// A rendered glyph: coverage bitmap with its offset from the pen position
// (left, and top above the baseline) and the hinted advance in 1/64 px.
struct Glyph {
  int left = 0, top = 0, w = 0, h = 0;
  long advance = 0;
  std::vector<uint8_t> cover;
};

class Face {
 public:
  Face(FT_Face f) : face_(f) {}
  ~Face() {
    std::lock_guard lock(ftLib().mu);
    FT_Done_Face(face_);
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The glyph of `cp`, rendered on first use. The reference stays valid for
  // the face's life (nodes of an unordered_map do not move).
  const Glyph& glyph(char32_t cp) const {
    std::lock_guard lock(mu_);
    auto it = cache_.find(cp);
    if (it != cache_.end()) return it->second;
    Glyph g;
    FT_UInt index = FT_Get_Char_Index(face_, cp);
    if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0) {
      FT_GlyphSlot slot = face_->glyph;
      g.advance = slot->advance.x;
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = slot->bitmap;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.w = int(bm.width);
        g.h = int(bm.rows);
        g.cover.resize(size_t(g.w) * size_t(g.h));
        for (int r = 0; r < g.h; ++r) {
          const unsigned char* row =
              bm.pitch >= 0 ? bm.buffer + r * bm.pitch : bm.buffer + (g.h - 1 - r) * -bm.pitch;
          std::copy(row, row + g.w, g.cover.begin() + ptrdiff_t(r) * g.w);
        }
      }
    }
    return cache_.emplace(cp, std::move(g)).first->second;
  }

 private:
  FT_Face face_;
  mutable std::mutex mu_;
  mutable std::unordered_map<char32_t, Glyph> cache_;
};

Image Image::make(int w, int h) {
  Image img;
  img.w = std::max(w, 0);
  img.h = std::max(h, 0);
  img.pix.assign(size_t(img.w) * size_t(img.h) * 4, 0);
  return img;
}

void fillImage(Image& img, Rgb c) {
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    img.pix[i] = c.r;
    img.pix[i + 1] = c.g;
    img.pix[i + 2] = c.b;
    img.pix[i + 3] = 255;
  }
}

std::shared_ptr<const Face> pvFace(bool bold, double px) {
  std::string_view data = bold ? assets::font_bold() : assets::font_regular();
  FtLib& ft = ftLib();
  FT_Face f = nullptr;
  {
    std::lock_guard lock(ft.mu);
    if (FT_New_Memory_Face(ft.lib, reinterpret_cast<const FT_Byte*>(data.data()), FT_Long(data.size()), 0,
                           &f) != 0 ||
        FT_Set_Char_Size(f, 0, FT_F26Dot6(std::lround(px * 64)), 72, 72) != 0) {
      std::fprintf(stderr, "glimmerband: the embedded %s face doesn't load\n", bold ? "bold" : "regular");
      std::abort();
    }
  }
  return std::make_shared<const Face>(f);
}

const PreviewFaces& pvLoadFonts() {
  static const PreviewFaces faces{pvFace(true, 22), pvFace(true, 19), pvFace(false, 17)};
  return faces;
}

namespace {

long advance26(const Face& face, std::string_view text) {
  long adv = 0;
  for (size_t i = 0; i < text.size();) adv += face.glyph(nextCodePoint(text, i)).advance;
  return adv;
}

int roundPx(long adv26) { return int((adv26 + 32) >> 6); }

}  // namespace

int textWidth(const Face& face, std::string_view text) { return roundPx(advance26(face, text)); }

int drawText(Image& img, const Face& face, Rgb c, int x, int y, std::string_view text) {
  long pen = long(x) * 64;
  for (size_t i = 0; i < text.size();) {
    const Glyph& g = face.glyph(nextCodePoint(text, i));
    int gx = int(pen >> 6) + g.left;
    int gy = y - g.top;
    for (int r = 0; r < g.h; ++r) {
      int py = gy + r;
      if (py < 0 || py >= img.h) continue;
      for (int k = 0; k < g.w; ++k) {
        int px = gx + k;
        if (px < 0 || px >= img.w) continue;
        unsigned a = g.cover[size_t(r) * size_t(g.w) + size_t(k)];
        if (a == 0) continue;
        uint8_t* p = img.at(px, py);
        unsigned ia = 255 - a;
        p[0] = uint8_t((c.r * a + p[0] * ia + 127) / 255);
        p[1] = uint8_t((c.g * a + p[1] * ia + 127) / 255);
        p[2] = uint8_t((c.b * a + p[2] * ia + 127) / 255);
        p[3] = uint8_t(a + (p[3] * ia + 127) / 255);
      }
    }
    pen += g.advance;
  }
  return roundPx(pen);
}

std::string fitText(const Face& face, std::string_view text, int maxW) {
  if (textWidth(face, text) <= maxW) return std::string(text);
  long ellipsis = advance26(face, kEllipsis);
  // ends[n] is the byte length of the first n code points, adv[n] their advance.
  std::vector<size_t> ends{0};
  std::vector<long> adv{0};
  for (size_t i = 0; i < text.size();) {
    long a = face.glyph(nextCodePoint(text, i)).advance;
    ends.push_back(i);
    adv.push_back(adv.back() + a);
  }
  for (size_t n = ends.size() - 1; n >= 1; --n)
    if (roundPx(adv[n] + ellipsis) <= maxW)
      return std::string(text.substr(0, ends[n])) + std::string(kEllipsis);
  return std::string(kEllipsis);
}

void pasteRGB(Image& page, std::span<const uint8_t> frame, int frameW, int srcX, int w, int h, int x, int y) {
  if (frameW <= 0) return;
  int frameH = int(frame.size() / (size_t(frameW) * 3));
  // Clip the block to the frame and to the page, moving both corners alike.
  int x0 = std::max({0, -srcX, -x});
  int x1 = std::min({w, frameW - srcX, page.w - x});
  int y1 = std::min({h, frameH, page.h - y});
  int y0 = std::max(0, -y);
  for (int r = y0; r < y1; ++r) {
    const uint8_t* s = frame.data() + (size_t(r) * size_t(frameW) + size_t(srcX + x0)) * 3;
    uint8_t* d = page.at(x + x0, y + r);
    for (int k = x0; k < x1; ++k, s += 3, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  }
}

std::vector<uint8_t> shrinkRGB(std::span<const uint8_t> frame, int sw, int sh, int dw, int dh) {
  if (sw == dw && sh == dh) return {frame.begin(), frame.end()};
  if (dw <= 0 || dh <= 0) return {};
  std::vector<uint8_t> out(size_t(dw) * size_t(dh) * 3, 0);
  // Source rows actually in the frame (a short frame leaves its tail black).
  int haveH = sw > 0 ? int(std::min<size_t>(size_t(sh), frame.size() / (size_t(sw) * 3))) : 0;
  std::vector<int> xs0(static_cast<size_t>(dw)), xs1(static_cast<size_t>(dw));
  for (int j = 0; j < dw; ++j) {
    int x0 = int(int64_t(sw) * j / dw);
    int x1 = std::max(int(int64_t(sw) * (j + 1) / dw), x0 + 1);
    xs0[size_t(j)] = std::clamp(x0, 0, std::max(sw, 0));
    xs1[size_t(j)] = std::clamp(x1, 0, std::max(sw, 0));
  }
  std::vector<uint64_t> sums(size_t(sw > 0 ? sw : 0) * 3);
  for (int i = 0; i < dh; ++i) {
    int y0 = int(int64_t(sh) * i / dh);
    int y1 = std::max(int(int64_t(sh) * (i + 1) / dh), y0 + 1);
    y0 = std::clamp(y0, 0, haveH);
    y1 = std::clamp(y1, 0, haveH);
    // Column sums over the box's rows, then each target pixel adds its columns.
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = frame.data() + size_t(y) * size_t(sw) * 3;
      for (size_t k = 0; k < sums.size(); ++k) sums[k] += row[k];
    }
    uint8_t* o = out.data() + size_t(i) * size_t(dw) * 3;
    for (int j = 0; j < dw; ++j, o += 3) {
      uint64_t n = uint64_t(xs1[size_t(j)] - xs0[size_t(j)]) * uint64_t(y1 - y0);
      if (n == 0) continue;
      uint64_t r = 0, g = 0, b = 0;
      for (int x = xs0[size_t(j)]; x < xs1[size_t(j)]; ++x) {
        r += sums[size_t(x) * 3];
        g += sums[size_t(x) * 3 + 1];
        b += sums[size_t(x) * 3 + 2];
      }
      o[0] = uint8_t((r + n / 2) / n);
      o[1] = uint8_t((g + n / 2) / n);
      o[2] = uint8_t((b + n / 2) / n);
    }
  }
  return out;
}

Image previewBase(const std::vector<previewItem>& items, int page, int pages, std::string_view title,
                  std::string_view note) {
  const PreviewFaces& f = pvLoadFonts();
  Image img = Image::make(kPreviewW, kPreviewH);
  fillImage(img, kPageBackground);

  std::string header = "1:1 pixels, long ribbons cut into 1920 px rows";
  if (pages > 1) header = fmt::format("Page {} of {}  \u00b7  {}", page + 1, pages, header);
  if (!note.empty()) header = fmt::format("{}  \u00b7  {}", note, header);
  int rw = textWidth(*f.small, header);
  drawText(img, *f.small, kSecondaryText, 1904 - rw, 27, header);
  drawText(img, *f.title, kPrimaryText, 16, 28, fitText(*f.title, title, 1856 - rw));

  for (const previewItem& it : items) {
    if (it.Page != page) continue;
    int y = it.Y;
    std::string sizeText = fmt::format("{} \u00d7 {}", it.Size.w, it.Size.h);
    std::string words = it.Detail;
    if (it.Scale < 1) words += fmt::format(" (shown at {}%)", std::lround(it.Scale * 100));
    int dw = textWidth(*f.small, words);
    drawText(img, *f.small, kSecondaryText, 1904 - dw, y + 20, words);
    int e = drawText(img, *f.size, kPrimaryText, 16, y + 20, sizeText);
    if (!it.Label.empty())
      drawText(img, *f.small, kSecondaryText, e + 14, y + 20, fitText(*f.small, it.Label, 1850 - dw - e));
  }
  return img;
}

std::string ribbonGraph(const VideoInfo& info, const previewItem& item) {
  Options o = item.opt;
  o.FPS = 0;  // a single frame needs no frame-rate step
  return FilterGraph(info, item.Size, o) +
         ";[pre]scale=in_color_matrix=bt601:in_range=tv:flags=bicubic+"
         "accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24[o]";
}

std::vector<std::string> seekInput(const VideoInfo& info, double t) {
  if (info.seekByDecoding) return {"-i", info.path};
  return {"-ss", fmt::format("{:.3f}", t), "-i", info.path};
}

std::string seekFilter(const VideoInfo& info, double t) {
  // Frame times start at 0 whatever the stream's own start time, as ffmpeg
  // shifts them; the first frame at or after `t` passes, as with -ss.
  if (!info.seekByDecoding || t <= 0) return "";
  return fmt::format("trim=start={:.3f},", t);
}

namespace {

// `graph` with `filter` (ending in ",") put first on input 0's video.
std::string afterInput(std::string graph, const std::string& filter) {
  constexpr std::string_view kInput = "[0:v]";
  if (!filter.empty() && graph.starts_with(kInput)) graph.insert(kInput.size(), filter);
  return graph;
}

}  // namespace

Result<std::vector<uint8_t>> ribbonFrame(const std::string& ffmpeg, const VideoInfo& info, double t,
                                         const previewItem& item, std::stop_token stop) {
  if (item.Mode == FitMode::Smart) {
    // The plan came from the plan cache when the item was made.
    if (!item.plan) return fail("smart extend isn't possible for {} × {}", item.Size.w, item.Size.h);
    const smart::SmartPlan& plan = *item.plan;
    std::vector<std::string> args = seekInput(info, t);
    args.insert(
        args.end(),
        {"-frames:v", "1", "-an", "-vf",
         fmt::format("{}scale={}:{}:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24",
                     seekFilter(info, t), plan.SrcW, plan.H),
         "-f", "rawvideo", "pipe:1"});
    auto frame = grabRGB(ffmpeg, args, size_t(plan.SrcW) * size_t(plan.H) * 3, stop);
    if (!frame) return std::unexpected(frame.error());
    std::vector<uint8_t> out(size_t(plan.OutW) * size_t(plan.H) * 3);
    smart::renderSmartFrame(plan, *frame, out);
    return out;
  }
  size_t n = size_t(item.Size.w) * size_t(item.Size.h) * 3;
  std::vector<std::string> args = seekInput(info, t);
  args.insert(args.end(), {"-filter_complex", afterInput(ribbonGraph(info, item), seekFilter(info, t)),
                           "-map", "[o]", "-frames:v", "1", "-f", "rawvideo", "pipe:1"});
  return grabRGB(ffmpeg, args, n, stop);
}

namespace {

// `graph` with the pad `from` read from "[<to>]" and every other pad label
// given the prefix "k<k>_", so that several ribbons' graphs can live side
// by side in one filter graph.
std::string relabel(std::string_view graph, size_t k, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < graph.size()) {
    size_t open = graph.find('[', i);
    size_t close = open == std::string_view::npos ? open : graph.find(']', open);
    if (close == std::string_view::npos) break;
    out.append(graph.substr(i, open - i));
    std::string_view label = graph.substr(open + 1, close - open - 1);
    out += label == from ? fmt::format("[{}]", to) : fmt::format("[k{}_{}]", k, label);
    i = close + 1;
  }
  out.append(graph.substr(i));
  return out;
}

// Fills `frame` from the start of the file `path`; false when the file
// can't be read or is shorter.
bool readFrame(const std::string& path, std::vector<uint8_t>& frame) {
  auto fd = openFile(pathFromUtf8(path), O_RDONLY);
  if (!fd) return false;
  auto got = readFull(fd->get(), std::span(reinterpret_cast<char*>(frame.data()), frame.size()));
  return got && *got == frame.size();
}

// Writes `data` to a new file `path` (no flush to disk: it lives for one
// run).
Status writeWhole(const std::string& path, std::string_view data) {
  auto fd = openFile(pathFromUtf8(path), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = writeAll(fd->get(), data, path); !st) return st;
  return fd->close(path);
}

}  // namespace

namespace {

// One branch of a shared grab: a graph reading "[0:v]" and ending in "[o]",
// and the bytes of the frame it gives.
struct grabBranch {
  std::string graph;
  size_t bytes = 0;
};

// The frames of `branches` at `t` seconds from one ffmpeg run: the moment is
// decoded once and split into every branch. One result per branch; one the
// run did not deliver gets the run's "couldn't read a frame: ..." error.
std::vector<Result<std::vector<uint8_t>>> sharedGrab(const std::string& ffmpeg, const VideoInfo& info,
                                                     double t, const std::vector<grabBranch>& branches,
                                                     std::stop_token stop) {
  std::vector<Result<std::vector<uint8_t>>> out;
  if (branches.empty()) return out;
  auto failAll = [&](const Error& e) {
    out.assign(branches.size(), std::unexpected(e));
    return out;
  };
  // Each branch's frame goes to a file of its own in a private folder, as
  // ffmpeg writes every output through its own buffer.
  auto dir = makeTempDir("vistrope-grab-");
  if (!dir) return failAll(Error{fmt::format("couldn't read a frame: {}", dir.error().message)});

  // Branches whose first chain of filters is the same (ribbons of one tile
  // size scale the source alike) share that chain: the source is scaled
  // once per distinct chain, then split to each branch's remaining graph.
  struct head {
    std::string chain;       // the filters of the first chain
    std::vector<size_t> of;  // the branches that start with it
  };
  std::vector<head> heads;
  std::vector<std::string> firstLabel(branches.size()), rest(branches.size()), mapLabel(branches.size());
  for (size_t k = 0; k < branches.size(); ++k) {
    std::string_view g = branches[k].graph;
    constexpr std::string_view kInput = "[0:v]";
    size_t open = g.find('[', kInput.size());
    size_t close = open == std::string_view::npos ? open : g.find(']', open);
    if (!g.starts_with(kInput) || close == std::string_view::npos) {
      // Not of the usual shape: the whole graph is this branch's own.
      heads.push_back({"null", {k}});
      firstLabel[k] = "0:v";
      rest[k] = std::string(g);
      continue;
    }
    std::string chain(g.substr(kInput.size(), open - kInput.size()));
    firstLabel[k] = std::string(g.substr(open + 1, close - open - 1));
    rest[k] = std::string(g.substr(close + 1));
    if (rest[k].starts_with(';')) rest[k].erase(0, 1);
    auto same = std::find_if(heads.begin(), heads.end(), [&](const head& h) { return h.chain == chain; });
    if (same == heads.end()) {
      heads.push_back({std::move(chain), {k}});
    } else {
      same->of.push_back(k);
    }
  }
  std::string graph = fmt::format("[0:v]{}split={}", seekFilter(info, t), heads.size());
  for (size_t j = 0; j < heads.size(); ++j) graph += fmt::format("[g{}]", j);
  for (size_t j = 0; j < heads.size(); ++j) {
    graph += fmt::format(";[g{}]{},split={}", j, heads[j].chain, heads[j].of.size());
    for (size_t k : heads[j].of) graph += fmt::format("[h{}]", k);
  }
  for (size_t k = 0; k < branches.size(); ++k) {
    std::string input = fmt::format("h{}", k);
    mapLabel[k] = firstLabel[k] == "o" ? input : fmt::format("k{}_o", k);
    if (!rest[k].empty()) graph += ";" + relabel(rest[k], k, firstLabel[k], input);
  }
  std::vector<std::string> args = quietArgs();
  std::vector<std::string> seek = seekInput(info, t);
  args.insert(args.end(), seek.begin(), seek.end());
  std::vector<std::string> outputs;
  for (size_t k = 0; k < branches.size(); ++k)
    outputs.push_back(utf8Path(dir->path() / fmt::format("{}.rgb", k)));
  // The graph grows with every branch, past what one argument may hold for
  // a long list of screens; ffmpeg reads it from a file instead.
  std::string graphFile = utf8Path(dir->path() / "graph.txt");
  if (auto st = writeWhole(graphFile, graph); !st)
    return failAll(Error{fmt::format("couldn't read a frame: {}", st.error().message)});
  args.insert(args.end(), {"-filter_complex_script", graphFile});
  for (size_t k = 0; k < branches.size(); ++k)
    args.insert(args.end(),
                {"-map", "[" + mapLabel[k] + "]", "-frames:v", "1", "-f", "rawvideo", outputs[k]});

  auto run = FFmpegRun::start(stop, ffmpeg, args, {.output = RunOutput::Text, .keepErrors = true});
  if (!run) return failAll(Error{fmt::format("couldn't read a frame: {}", run.error().message)});
  run->readAll();
  const std::string why = grabError(run->finish(), run->errorOutput());
  for (size_t k = 0; k < branches.size(); ++k) {
    std::vector<uint8_t> frame(branches[k].bytes);
    if (readFrame(outputs[k], frame)) {
      out.emplace_back(std::move(frame));
    } else {
      out.emplace_back(fail("{}", why));
    }
  }
  return out;
}

// The graph of a smart ribbon's grab: the source at the plan's tile size,
// packed RGB, as ribbonFrame grabs it.
std::string smartGrabGraph(const smart::SmartPlan& plan) {
  return fmt::format(
      "[0:v]scale={}:{}:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24[o]",
      plan.SrcW, plan.H);
}

}  // namespace

namespace {

// The branch of a ribbon that is not smart: its own graph, or for whole
// tiles the graph of a narrower ribbon that widenBranch widens again.
grabBranch plainBranch(const VideoInfo& info, const previewItem& it,
                       const std::optional<tileRepeat>& repeat) {
  if (!repeat) return {ribbonGraph(info, it), size_t(it.Size.w) * size_t(it.Size.h) * 3};
  previewItem narrow = it;
  narrow.Size = repeat->grabbed;
  return {ribbonGraph(info, narrow), size_t(narrow.Size.w) * size_t(narrow.Size.h) * 3};
}

Result<std::vector<uint8_t>> widenBranch(Result<std::vector<uint8_t>> got, const previewItem& it,
                                         const std::optional<tileRepeat>& repeat) {
  if (!got || !repeat) return got;
  return widenFrame(*got, *repeat, it.Size.w, it.Size.h);
}

}  // namespace

std::vector<Result<std::vector<uint8_t>>> ribbonFrames(const std::string& ffmpeg, const VideoInfo& info,
                                                       double t, const std::vector<const previewItem*>& items,
                                                       std::stop_token stop) {
  std::vector<grabBranch> branches;
  std::vector<std::optional<tileRepeat>> repeats;
  for (const previewItem* it : items) {
    repeats.push_back(tileRepeatOf(info, *it));
    branches.push_back(plainBranch(info, *it, repeats.back()));
  }
  auto got = sharedGrab(ffmpeg, info, t, branches, stop);
  for (size_t k = 0; k < got.size(); ++k) got[k] = widenBranch(std::move(got[k]), *items[k], repeats[k]);
  return got;
}

double previewGrabTime(const VideoInfo& info, double at) {
  // A still picture is the same at every moment; it has only one to grab.
  if (info.still) return 0;
  if (!(info.duration > 0.1)) return at;
  double t = std::fmod(at, info.duration);
  double limit = info.duration - 1 / std::max(info.fps, 1.0) - 0.02;
  if (t > limit) t = std::max(limit, 0.0);
  return t;
}

namespace {

// Runs fn(0) … fn(n − 1), on as many threads as the machine has cores (at
// most n); each call must touch only its own results.
void forEachParallel(size_t n, const std::function<void(size_t)>& fn) {
  size_t workers = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::jthread> tasks;
  for (size_t w = 0; w < workers; ++w)
    tasks.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
}

}  // namespace

previewFrameSet previewFrames(const std::string& ffmpeg, const VideoInfo& info,
                              const std::vector<previewItem>& items, double t) {
  previewFrameSet set;
  set.frames.assign(items.size(), fail(""));
  set.atStart.assign(items.size(), 0);
  // The branches of one shared run: each ribbon's own graph, and for smart
  // ribbons one grab at tile size per distinct tile size, each rebuilt with
  // its own plan from that grab.
  std::vector<grabBranch> branches;
  std::vector<size_t> branchOf(items.size(), SIZE_MAX);
  std::vector<std::optional<tileRepeat>> repeats(items.size());
  std::map<std::pair<int, int>, size_t> smartBranch;
  for (size_t i = 0; i < items.size(); ++i) {
    const previewItem& it = items[i];
    if (it.Mode == FitMode::Smart) {
      if (!it.plan) continue;  // grabbed alone, which says why it can't be
      const smart::SmartPlan& plan = *it.plan;
      auto [pos, fresh] = smartBranch.try_emplace({plan.SrcW, plan.H}, branches.size());
      if (fresh) branches.push_back({smartGrabGraph(plan), size_t(plan.SrcW) * size_t(plan.H) * 3});
      branchOf[i] = pos->second;
    } else {
      branchOf[i] = branches.size();
      repeats[i] = tileRepeatOf(info, it);
      branches.push_back(plainBranch(info, it, repeats[i]));
    }
  }
  std::vector<size_t> alone;
  if (branches.size() >= 2) {
    std::vector<Result<std::vector<uint8_t>>> got = sharedGrab(ffmpeg, info, t, branches, {});
    std::vector<size_t> smart;
    for (size_t i = 0; i < items.size(); ++i) {
      if (branchOf[i] == SIZE_MAX || !got[branchOf[i]]) {
        alone.push_back(i);
      } else if (items[i].Mode == FitMode::Smart) {
        smart.push_back(i);
      } else {
        set.frames[i] =
            widenBranch(std::move(got[branchOf[i]]), items[i], repeats[i]);  // a branch of its own
      }
    }
    forEachParallel(smart.size(), [&](size_t k) {
      const previewItem& it = items[smart[k]];
      std::vector<uint8_t> out(size_t(it.plan->OutW) * size_t(it.plan->H) * 3);
      smart::renderSmartFrame(*it.plan, *got[branchOf[smart[k]]], out);
      set.frames[smart[k]] = std::move(out);
    });
  } else {
    for (size_t i = 0; i < items.size(); ++i) alone.push_back(i);
  }
  // A lone ribbon, and any the shared run missed, are grabbed on their own,
  // at most 3 at once, at t and, failing that, once more at 0 s.
  std::counting_semaphore<3> gate(3);
  std::vector<std::jthread> tasks;
  for (size_t i : alone) {
    tasks.emplace_back([&, i] {
      gate.acquire();
      set.frames[i] = ribbonFrame(ffmpeg, info, t, items[i]);
      if (!set.frames[i] && t > 0) {
        set.frames[i] = ribbonFrame(ffmpeg, info, 0, items[i]);
        set.atStart[i] = set.frames[i].has_value();
      }
      gate.release();
    });
  }
  return set;
}

Image previewPage(const std::vector<previewItem>& items,
                  const std::vector<Result<std::vector<uint8_t>>>& frames, int page, int pages,
                  std::string_view title, std::string_view note) {
  Image img = previewBase(items, page, pages, title, note);
  for (size_t i = 0; i < items.size(); ++i) {
    const previewItem& it = items[i];
    if (it.Page != page || !frames[i]) continue;
    pvGeometry g = it.geometry();
    const std::vector<uint8_t>& full = *frames[i];
    std::vector<uint8_t> shrunk;
    std::span<const uint8_t> scaled = full;
    if (g.sw != it.Size.w || g.sh != it.Size.h) {
      shrunk = shrinkRGB(full, it.Size.w, it.Size.h, g.sw, g.sh);
      scaled = shrunk;
    }
    pvRects r = it.rects();
    if (r.strip) {
      std::vector<uint8_t> strip = shrinkRGB(scaled, g.sw, g.sh, r.strip->W, r.strip->H);
      pasteRGB(img, strip, r.strip->W, 0, r.strip->W, r.strip->H, r.strip->X, r.strip->Y);
    }
    for (const pvRect& row : r.rows) pasteRGB(img, scaled, g.sw, row.SrcX, row.W, row.H, row.X, row.Y);
  }
  return img;
}

Result<std::vector<std::string>> previewStill(const std::string& ffmpeg, const VideoInfo& info,
                                              const std::vector<previewItem>& items, int pages, double at) {
  auto started = std::chrono::steady_clock::now();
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
  for (auto& f : got.frames)
    if (!f) return std::unexpected(f.error());
  const std::vector<char>& atStart = got.atStart;

  std::string title = info.name.substr(0, info.name.size() - pathExtension(info.name).size());
  std::string note = fmt::format("at {:.1f} s", at);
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
  for (auto& png : out) {
    if (!png) return std::unexpected(png.error());
    pngs.push_back(std::move(*png));
  }
  return pngs;
}

}  // namespace gb
