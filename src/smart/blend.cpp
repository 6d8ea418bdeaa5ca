// Column blending for smart extend frames: the choice of path, the generic
// path and the whole-column copies. See smart/blend_paths.h.
#include "smart/blend.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "smart/blend_paths.h"

namespace gb::smart::blend {

namespace {

// Output columns are rebuilt in chunks of kChunk, wide enough for long
// sequential stores: the chunk's column data is laid out once, then every
// row gathers its source pixels as packed words, blends them four columns at
// a time and scatters the packed results. The float operations and their
// order are those of the per-pixel formula, so the bytes are the same.
constexpr int kChunk = 1024;
// Runs of whole columns shorter than this are blended with their neighbours.
constexpr int kMinCopy = 8;

struct ChunkData {
  alignas(16) float f[kChunk], g[kChunk];
  alignas(16) float dr[kChunk], dgr[kChunk], db[kChunk];
  alignas(16) float gsum[kChunk], denW[kChunk], denB[kChunk];
  uint32_t off0[kChunk], off1[kChunk];
};

struct RowData {
  alignas(16) uint32_t a[kChunk], b[kChunk], q[kChunk];
};

// A pixel's three bytes as r | g << 8 | b << 16; `wide` reads four bytes,
// for pixels that are not the last of the frame.
template <bool wide>
inline uint32_t loadPixel(const uint8_t* p) {
  if constexpr (wide) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the fourth byte is masked off with the channels
  } else {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  }
}

#if defined(__SSE2__)
template <int shift>
inline __m128 channels(__m128i v) {
  return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, shift), _mm_set1_epi32(255)));
}

// v + 0.5, clamped to 0 .. 255, truncated, for four values: max(0, t) and
// min(255, t) pick exactly as the comparisons in std::clamp do.
inline __m128i clampBytes(__m128 v) {
  const __m128 t = _mm_add_ps(v, _mm_set1_ps(0.5f));
  return _mm_cvttps_epi32(_mm_min_ps(_mm_set1_ps(255.0f), _mm_max_ps(_mm_setzero_ps(), t)));
}

template <bool gradient>
void blendRow(const ChunkData& c, RowData& r, int n) {
  const __m128 one = _mm_set1_ps(1.0f);
  for (int i = 0; i < n; i += 4) {
    const __m128i p0 = _mm_load_si128(reinterpret_cast<const __m128i*>(&r.a[i]));
    const __m128i p1 = _mm_load_si128(reinterpret_cast<const __m128i*>(&r.b[i]));
    const __m128 f = _mm_load_ps(&c.f[i]), g = _mm_load_ps(&c.g[i]);
    __m128 v0 = _mm_add_ps(_mm_mul_ps(channels<0>(p1), f), _mm_mul_ps(channels<0>(p0), g));
    __m128 v1 = _mm_add_ps(_mm_mul_ps(channels<8>(p1), f), _mm_mul_ps(channels<8>(p0), g));
    __m128 v2 = _mm_add_ps(_mm_mul_ps(channels<16>(p1), f), _mm_mul_ps(channels<16>(p0), g));
    if constexpr (gradient) {
      const __m128 a = _mm_sub_ps(_mm_add_ps(_mm_add_ps(v0, v1), v2), _mm_load_ps(&c.gsum[i]));
      const __m128 w = _mm_mul_ps(a, _mm_load_ps(&c.denW[i]));
      const __m128 b = _mm_mul_ps(_mm_xor_ps(a, _mm_set1_ps(-0.0f)), _mm_load_ps(&c.denB[i]));
      const __m128 pos = _mm_cmpge_ps(a, _mm_setzero_ps());
      const __m128 s = _mm_or_ps(_mm_and_ps(pos, w), _mm_andnot_ps(pos, b));
      // min(1, s) is std::min(s, 1): 1 < s ? 1 : s.
      const __m128 k = _mm_sub_ps(one, _mm_min_ps(one, s));
      v0 = _mm_add_ps(v0, _mm_mul_ps(_mm_load_ps(&c.dr[i]), k));
      v1 = _mm_add_ps(v1, _mm_mul_ps(_mm_load_ps(&c.dgr[i]), k));
      v2 = _mm_add_ps(v2, _mm_mul_ps(_mm_load_ps(&c.db[i]), k));
    }
    const __m128i q = _mm_or_si128(_mm_or_si128(clampBytes(v0), _mm_slli_epi32(clampBytes(v1), 8)),
                                   _mm_slli_epi32(clampBytes(v2), 16));
    _mm_store_si128(reinterpret_cast<__m128i*>(&r.q[i]), q);
  }
}
#else
inline float channel(uint32_t v, int shift) {
  return static_cast<float>(static_cast<int>((v >> shift) & 255));
}

// v + 0.5, clamped to 0 .. 255, truncated: the nearest byte.
inline uint32_t clampByte(float v) {
  float t = v + 0.5f;
  t = t < 0.0f ? 0.0f : t;
  t = 255.0f < t ? 255.0f : t;
  return static_cast<uint32_t>(static_cast<int>(t));
}

template <bool gradient>
void blendRow(const ChunkData& c, RowData& r, int n) {
  for (int i = 0; i < n; ++i) {
    const float f = c.f[i], g = c.g[i];
    float v0 = channel(r.b[i], 0) * f + channel(r.a[i], 0) * g;
    float v1 = channel(r.b[i], 8) * f + channel(r.a[i], 8) * g;
    float v2 = channel(r.b[i], 16) * f + channel(r.a[i], 16) * g;
    if constexpr (gradient) {
      float a = (v0 + v1) + v2 - c.gsum[i];
      // Both sides are computed so that the choice is a select, not a branch.
      const float w = a * c.denW[i], b = -a * c.denB[i];
      a = a >= 0 ? w : b;
      const float k = 1 - (1.0f < a ? 1.0f : a);
      v0 = v0 + c.dr[i] * k;
      v1 = v1 + c.dgr[i] * k;
      v2 = v2 + c.db[i] * k;
    }
    r.q[i] = clampByte(v0) | clampByte(v1) << 8 | clampByte(v2) << 16;
  }
}
#endif

// Output columns [x0, x1) of every row; with `gradient`, corrected.
template <bool gradient>
void blendColumns(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  const size_t srcRow = static_cast<size_t>(p.SrcW) * 3, outRow = static_cast<size_t>(p.OutW) * 3;
  ChunkData c{};
  RowData r{};
  for (int cx = x0; cx < x1; cx += kChunk) {
    const int n = std::min(kChunk, x1 - cx);
    for (int i = 0; i < n; ++i) {
      const int x = cx + i;
      c.f[i] = p.fr[x];
      c.g[i] = 1 - p.fr[x];
      c.off0[i] = static_cast<uint32_t>(p.m0[x]) * 3;
      c.off1[i] = static_cast<uint32_t>(p.m1[x]) * 3;
      if constexpr (gradient) {
        c.dr[i] = p.dg[static_cast<size_t>(x) * 3];
        c.dgr[i] = p.dg[static_cast<size_t>(x) * 3 + 1];
        c.db[i] = p.dg[static_cast<size_t>(x) * 3 + 2];
        c.gsum[i] = p.gsum[x];
        c.denW[i] = p.denW[x];
        c.denB[i] = p.denB[x];
      }
    }
    auto row = [&]<bool wide>(int y) {
      const uint8_t* s = src + static_cast<size_t>(y) * srcRow;
      for (int i = 0; i < n; ++i) {
        r.a[i] = loadPixel<wide>(s + c.off0[i]);
        r.b[i] = loadPixel<wide>(s + c.off1[i]);
      }
      blendRow<gradient>(c, r, n);
      uint8_t* o = out + static_cast<size_t>(y) * outRow + static_cast<size_t>(cx) * 3;
      // Four-byte stores, each overwriting only the next pixel's first byte.
      for (int i = 0; i + 1 < n; ++i) std::memcpy(o + static_cast<size_t>(i) * 3, &r.q[i], 4);
      uint8_t* last = o + static_cast<size_t>(n - 1) * 3;
      last[0] = static_cast<uint8_t>(r.q[n - 1]);
      last[1] = static_cast<uint8_t>(r.q[n - 1] >> 8);
      last[2] = static_cast<uint8_t>(r.q[n - 1] >> 16);
    };
    // Only the last row holds the frame's last pixel, past which a
    // four-byte read would reach.
    for (int y = 0; y + 1 < p.H; ++y) row.template operator()<true>(y);
    if (p.H > 0) row.template operator()<false>(p.H - 1);
  }
}

// Output columns [x0, x1) of every row, blended the way of `path`.
void blendRange(Path path, const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  switch (path) {
#if GB_X86_PATHS
    case Path::Avx2:
      blendAvx2(p, src, out, x0, x1);
      return;
    case Path::Avx512Vbmi:
      blendAvx512(p, src, out, x0, x1);
      return;
#endif
    default:
      break;
  }
  blendGeneric(p, src, out, x0, x1);
}

}  // namespace

void blendGeneric(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  if (p.Gradient) {
    blendColumns<true>(p, src, out, x0, x1);
  } else {
    blendColumns<false>(p, src, out, x0, x1);
  }
}

void blendGenericRuns(const SmartPlan& p, const uint8_t* src, uint8_t* out, std::span<const Kind> kinds,
                      int x, int width, int end) {
  for (size_t i = 0; i < kinds.size();) {
    size_t e = i;
    while (e < kinds.size() && kinds[e] == Kind::Generic) ++e;
    if (e > i) {
      blendGeneric(p, src, out, x + static_cast<int>(i) * width,
                   std::min(end, x + static_cast<int>(e) * width));
    }
    i = e + 1;
  }
}

bool available(Path path) {
  switch (path) {
    case Path::Generic:
      return true;
#if GB_X86_PATHS
    case Path::Avx2:
      return __builtin_cpu_supports("avx2");
    case Path::Avx512Vbmi:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi");
#endif
    default:
      return false;
  }
}

Path best() {
  static const Path chosen = [] {
    for (Path p : {Path::Avx512Vbmi, Path::Avx2}) {
      if (available(p)) return p;
    }
    return Path::Generic;
  }();
  return chosen;
}

void renderWith(Path path, const SmartPlan& p, std::span<const uint8_t> srcFrame,
                std::span<uint8_t> outFrame) {
  const uint8_t* src = srcFrame.data();
  uint8_t* out = outFrame.data();
  const size_t srcRow = static_cast<size_t>(p.SrcW) * 3, outRow = static_cast<size_t>(p.OutW) * 3;

  if (!p.Gradient) {
    // Whole columns that follow each other in the source are copied as runs,
    // row by row; stretches of blended columns are computed together.
    // A whole column blends to an exact copy too (p1 * 0 + p0 * 1 is p0), so
    // only runs long enough to be worth a copy of their own leave the blend.
    int from = 0;
    for (int x = 0; x < p.OutW;) {
      int end = x + 1;
      if (p.fr[x] == 0) {
        while (end < p.OutW && p.fr[end] == 0 && p.m0[end] == p.m0[end - 1] + 1) ++end;
      }
      if (end - x < kMinCopy) {
        x = end;
        continue;
      }
      if (from < x) blendRange(path, p, src, out, from, x);
      const size_t bytes = static_cast<size_t>(end - x) * 3;
      const uint8_t* s = src + static_cast<size_t>(p.m0[x]) * 3;
      uint8_t* o = out + static_cast<size_t>(x) * 3;
      for (int y = 0; y < p.H; ++y, s += srcRow, o += outRow) std::memcpy(o, s, bytes);
      x = from = end;
    }
    if (from < p.OutW) blendRange(path, p, src, out, from, p.OutW);
    return;
  }

  blendRange(path, p, src, out, 0, p.OutW);
}

}  // namespace gb::smart::blend
