#include "preview/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "util/assets.h"
#include "util/text.h"
#include "util/thread_safety.h"

namespace gb {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The one FreeType library of the process. Making and freeing faces goes
// through `mu`, as FreeType asks; each face guards its own glyph loading.
struct FtLib {
  Mutex mu;
  FT_Library lib GUARDED_BY(mu) = nullptr;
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
    MutexLock lock(ftLib().mu);
    FT_Done_Face(face_);
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The glyph of `cp`, rendered on first use. The reference stays valid for
  // the face's life (nodes of an unordered_map do not move).
  const Glyph& glyph(char32_t cp) const {
    MutexLock lock(mu_);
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
  mutable Mutex mu_;
  FT_Face face_ PT_GUARDED_BY(mu_);  // its glyph slot is shared by every load
  mutable std::unordered_map<char32_t, Glyph> cache_ GUARDED_BY(mu_);
};

std::shared_ptr<const Face> pvFace(bool bold, double px) {
  std::string_view data = bold ? assets::font_bold() : assets::font_regular();
  FtLib& ft = ftLib();
  FT_Face f = nullptr;
  {
    MutexLock lock(ft.mu);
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

}  // namespace gb
