// The AVX2 blend: pixel quads gathered with byte shuffles from 16-byte
// windows of the source row. See smart/blend_paths.h.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "smart/blend_paths.h"

#if GB_X86_PATHS
#include <immintrin.h>

#define GB_AVX2 __attribute__((target("avx2")))

namespace gb::smart::blend {

namespace {

// Output pixels are taken eight at a time, a group: one vector of floats per
// channel, so that a pixel's channel sum for the gradient is two vector adds.
// Byte shuffles work within 16-byte lanes, so each half of a group, a quad
// of four pixels, is gathered from windows of its own.
constexpr int kGroup = 8;
// Groups whose column data is laid out before their rows are run; the data
// of a chunk (about 20 KB) stays in the first-level cache for all the rows.
constexpr int kGroupsPerChunk = 32;
// A quad's source pixels come from a 16-byte window, which holds the columns
// within 4 of its first: enough for a resized stretch that repeats columns.
// Quads where the map skips a column or jumps take a second window for the
// columns past the first, at the cost of a second shuffle.
constexpr int kWindowBytes = 16, kWindowSpan = 4;

struct alignas(32) Group {
  // Where each pixel's channels are in its quad's windows: p0's red, green
  // and blue, then p1's, one 32-bit lane a pixel. Each lane's low byte picks
  // a byte of window A (idxA) or B (idxB); its other bytes are 0x80, which
  // the shuffle turns to 0, leaving the channel as a 32-bit integer. A lane
  // whose column is in the other window is 0x80 throughout.
  uint8_t idxA[6][32], idxB[6][32];
  float f[kGroup], g[kGroup];
  // With the gradient only; -denB, as (-a) * denB is a * -denB exactly.
  float gsum[kGroup], denW[kGroup], negDenB[kGroup];
  float dg[3][kGroup];
  int baseA[2], baseB[2];  // the quads' window offsets in a row
};

GB_AVX2 inline __m256i laneIndices() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

// Eight values from a[x], the last of the n there repeated past them.
GB_AVX2 inline __m256i loadInts(const int* a, int x, int n) {
  const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), laneIndices());
  return _mm256_blendv_epi8(_mm256_set1_epi32(a[x + n - 1]), _mm256_maskload_epi32(a + x, valid), valid);
}
GB_AVX2 inline __m256 loadFloats(const float* a, int x, int n) {
  const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), laneIndices()));
  return _mm256_blendv_ps(_mm256_set1_ps(a[x + n - 1]), _mm256_maskload_ps(a + x, _mm256_castps_si256(valid)),
                          valid);
}

// The minimum of each 16-byte lane, in all its elements.
GB_AVX2 inline __m256i quadMin(__m256i v) {
  v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

GB_AVX2 inline bool inRange(__m256 v, float lo, float hi) {
  const __m256 in = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(lo), _CMP_GE_OQ),
                                  _mm256_cmp_ps(v, _mm256_set1_ps(hi), _CMP_LE_OQ));
  return _mm256_movemask_ps(in) == 0xff;
}

// Lays out output columns x .. x + 7 (repeating x1 - 1 past x1) and tells
// how many windows they need; Generic when two are not enough, or when
// values are out of the range where the kernel's shortcuts are exact (see
// layoutGroup in blend_avx512.cpp).
template <bool gradient>
GB_AVX2 Kind layoutGroup(const SmartPlan& p, int x, int x1, Group& gr) {
  const int n = std::min(kGroup, x1 - x);
  const __m256i c0 = loadInts(p.m0.data(), x, n), c1 = loadInts(p.m1.data(), x, n);
  // Per quad, the first window starts at the lowest column, the second at
  // the lowest one the first misses.
  const __m256i lo = quadMin(_mm256_min_epi32(c0, c1));
  const __m256i endA = _mm256_add_epi32(lo, _mm256_set1_epi32(kWindowSpan));
  const __m256i past0 = _mm256_cmpgt_epi32(c0, endA), past1 = _mm256_cmpgt_epi32(c1, endA);
  const __m256i none = _mm256_set1_epi32(p.SrcW);
  const __m256i lo2 =
      quadMin(_mm256_min_epi32(_mm256_blendv_epi8(none, c0, past0), _mm256_blendv_epi8(none, c1, past1)));
  const __m256i endB = _mm256_add_epi32(lo2, _mm256_set1_epi32(kWindowSpan));
  const __m256i beyond = _mm256_or_si256(_mm256_and_si256(past0, _mm256_cmpgt_epi32(c0, endB)),
                                         _mm256_and_si256(past1, _mm256_cmpgt_epi32(c1, endB)));
  if (!_mm256_testz_si256(beyond, beyond)) return Kind::Generic;

  const __m256 f = loadFloats(p.fr.data(), x, n);
  constexpr float kBound = 0x1p20f;
  bool within = inRange(f, -kBound, kBound);
  if constexpr (gradient) {
    const __m256 gsum = loadFloats(p.gsum.data(), x, n);
    const __m256 denW = loadFloats(p.denW.data(), x, n), denB = loadFloats(p.denB.data(), x, n);
    within = within && inRange(gsum, -kBound, kBound) && inRange(denW, 0, kBound) && inRange(denB, 0, kBound);
    _mm256_store_ps(gr.gsum, gsum);
    _mm256_store_ps(gr.denW, denW);
    _mm256_store_ps(gr.negDenB, _mm256_xor_ps(denB, _mm256_set1_ps(-0.0f)));
    const __m256i xs =
        _mm256_min_epi32(_mm256_add_epi32(_mm256_set1_epi32(x), laneIndices()), _mm256_set1_epi32(x + n - 1));
    const __m256i at = _mm256_add_epi32(xs, _mm256_slli_epi32(xs, 1));
    for (int ch = 0; ch < 3; ++ch) {
      const __m256 dg = _mm256_i32gather_ps(p.dg.data(), _mm256_add_epi32(at, _mm256_set1_epi32(ch)), 4);
      within = within && inRange(dg, -kBound, kBound);
      _mm256_store_ps(gr.dg[ch], dg);
    }
  }
  if (!within) return Kind::Generic;
  _mm256_store_ps(gr.f, f);
  _mm256_store_ps(gr.g, _mm256_sub_ps(_mm256_set1_ps(1.0f), f));

  // Windows end inside the row, so that no read passes the frame's end.
  const __m256i last = _mm256_set1_epi32(p.SrcW * 3 - kWindowBytes);
  const __m256i baseA = _mm256_min_epi32(_mm256_add_epi32(lo, _mm256_slli_epi32(lo, 1)), last);
  const __m256i baseB = _mm256_min_epi32(_mm256_add_epi32(lo2, _mm256_slli_epi32(lo2, 1)), last);
  gr.baseA[0] = _mm256_extract_epi32(baseA, 0);
  gr.baseA[1] = _mm256_extract_epi32(baseA, 4);
  gr.baseB[0] = _mm256_extract_epi32(baseB, 0);
  gr.baseB[1] = _mm256_extract_epi32(baseB, 4);
  const __m256i zeroed = _mm256_set1_epi32(static_cast<int>(0x80808080u));
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0x80808000u));
  const __m256i cols[2] = {c0, c1}, past[2] = {past0, past1};
  for (int s = 0; s < 2; ++s) {
    const __m256i bytes = _mm256_add_epi32(cols[s], _mm256_slli_epi32(cols[s], 1));  // 3 c
    const __m256i inA = _mm256_or_si256(_mm256_sub_epi32(bytes, baseA), high);
    const __m256i inB = _mm256_or_si256(_mm256_sub_epi32(bytes, baseB), high);
    for (int ch = 0; ch < 3; ++ch) {
      const __m256i plus = _mm256_set1_epi32(ch);
      _mm256_store_si256(reinterpret_cast<__m256i*>(gr.idxA[s * 3 + ch]),
                         _mm256_blendv_epi8(_mm256_add_epi32(inA, plus), zeroed, past[s]));
      _mm256_store_si256(reinterpret_cast<__m256i*>(gr.idxB[s * 3 + ch]),
                         _mm256_blendv_epi8(zeroed, _mm256_add_epi32(inB, plus), past[s]));
    }
  }
  const __m256i anyPast = _mm256_or_si256(past0, past1);
  return _mm256_testz_si256(anyPast, anyPast) ? Kind::OneWindow : Kind::TwoWindows;
}

GB_AVX2 inline __m256i loadWindows(const uint8_t* row, const int* base) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[0]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[1])), 1);
}

// Channel k (see Group::idxA) of a group's eight pixels, as floats.
template <bool twoWindows>
GB_AVX2 inline __m256 gathered(const Group& gr, int k, __m256i winA, __m256i winB) {
  __m256i v = _mm256_shuffle_epi8(winA, _mm256_load_si256(reinterpret_cast<const __m256i*>(gr.idxA[k])));
  if constexpr (twoWindows) {
    v = _mm256_or_si256(
        v, _mm256_shuffle_epi8(winB, _mm256_load_si256(reinterpret_cast<const __m256i*>(gr.idxB[k]))));
  }
  return _mm256_cvtepi32_ps(v);
}

// One group of one row, written to `o`. Each quad is stored as 16 bytes, 12
// of its own and 4 that the next quad's store overwrites; at the end of a
// range (`last`), the group's `bytes` go through a buffer, so that nothing
// past the range is touched.
template <bool gradient, bool twoWindows>
GB_AVX2 inline void blendGroup(const Group& gr, const uint8_t* row, uint8_t* o, int bytes, bool last) {
  const __m256i winA = loadWindows(row, gr.baseA);
  const __m256i winB = twoWindows ? loadWindows(row, gr.baseB) : winA;
  const __m256 f = _mm256_load_ps(gr.f), g = _mm256_load_ps(gr.g);
  __m256 v[3];
  for (int c = 0; c < 3; ++c) {
    v[c] = _mm256_add_ps(_mm256_mul_ps(gathered<twoWindows>(gr, 3 + c, winA, winB), f),
                         _mm256_mul_ps(gathered<twoWindows>(gr, c, winA, winB), g));
  }
  if constexpr (gradient) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 a = _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), v[2]), _mm256_load_ps(gr.gsum));
    // a >= 0 ? a * denW : (-a) * denB, as layoutGroup allows; then
    // min(1, s) is std::min(s, 1): 1 < s ? 1 : s.
    const __m256 s = _mm256_max_ps(_mm256_mul_ps(a, _mm256_load_ps(gr.denW)),
                                   _mm256_mul_ps(a, _mm256_load_ps(gr.negDenB)));
    const __m256 k = _mm256_sub_ps(one, _mm256_min_ps(one, s));
    for (int c = 0; c < 3; ++c) v[c] = _mm256_add_ps(v[c], _mm256_mul_ps(_mm256_load_ps(gr.dg[c]), k));
  }
  // Truncated, then saturated to 0 .. 255 by the packing, as in blendAvx512.
  __m256i t[3];
  for (int c = 0; c < 3; ++c) t[c] = _mm256_cvttps_epi32(_mm256_add_ps(v[c], _mm256_set1_ps(0.5f)));
  // Each lane: a quad's red, green, blue (and blue again), then interleaved.
  const __m256i planar =
      _mm256_packus_epi16(_mm256_packus_epi32(t[0], t[1]), _mm256_packus_epi32(t[2], t[2]));
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,  //
                                         0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
  const __m256i px = _mm256_shuffle_epi8(planar, order);
  if (!last) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(px));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_extracti128_si256(px, 1));
  } else {
    alignas(32) uint8_t buf[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(buf), _mm256_castsi256_si128(px));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + 12), _mm256_extracti128_si256(px, 1));
    std::memcpy(o, buf, static_cast<size_t>(bytes));
  }
}

template <bool gradient>
GB_AVX2 void blendColumnsAvx2(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  const size_t srcRow = static_cast<size_t>(p.SrcW) * 3, outRow = static_cast<size_t>(p.OutW) * 3;
  Group groups[kGroupsPerChunk];
  Kind kind[kGroupsPerChunk];
  for (int cx = x0; cx < x1; cx += kGroupsPerChunk * kGroup) {
    const int end = std::min(x1, cx + kGroupsPerChunk * kGroup);
    const int count = (end - cx + kGroup - 1) / kGroup;
    for (int i = 0; i < count; ++i) kind[i] = layoutGroup<gradient>(p, cx + i * kGroup, end, groups[i]);
    for (int y = 0; y < p.H; ++y) {
      const uint8_t* row = src + y * srcRow;
      uint8_t* o = out + y * outRow + static_cast<size_t>(cx) * 3;
      for (int i = 0; i < count; ++i) {
        const int x = cx + i * kGroup;
        const bool last = (x + kGroup) * 3 + 4 > x1 * 3;  // its stores would pass x1
        const int bytes = std::min(kGroup, x1 - x) * 3;
        if (kind[i] == Kind::OneWindow) {
          blendGroup<gradient, false>(groups[i], row, o + i * kGroup * 3, bytes, last);
        } else if (kind[i] == Kind::TwoWindows) {
          blendGroup<gradient, true>(groups[i], row, o + i * kGroup * 3, bytes, last);
        }
      }
    }
    // Groups that two windows can't serve go the generic way, after the
    // rows above: a group's store may reach into the next group's bytes.
    blendGenericRuns(p, src, out, std::span(kind, static_cast<size_t>(count)), cx, kGroup, end);
  }
}

}  // namespace

void blendAvx2(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  // Rows narrower than a window go the generic way.
  const auto columns = p.SrcW * 3 < kWindowBytes ? blendGeneric
                       : p.Gradient              ? blendColumnsAvx2<true>
                                                 : blendColumnsAvx2<false>;
  columns(p, src, out, x0, x1);
}

}  // namespace gb::smart::blend

#endif
