// The AVX-512 blend: pixel groups gathered with byte permutes from windows
// of the source row. See smart/blend_paths.h.
#include <algorithm>
#include <array>
#include <cstdint>

#include "smart/blend_paths.h"

#if GB_X86_PATHS
#include <immintrin.h>

#define GB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace gb::smart::blend {

namespace {

// The AVX-512 path takes output pixels sixteen at a time, a group: one
// vector of floats per channel, so that a pixel's channel sum for the
// gradient is two vector adds. Four groups make a block of 64 pixels, 192
// bytes, written as three full vector stores per row.
constexpr int kGroup = 16, kBlock = 64, kGroupsPerBlock = kBlock / kGroup;
// Blocks whose column data is laid out before their rows are run; the data
// of a chunk (about 30 KB) stays in the first-level cache for all the rows.
constexpr int kBlocksPerChunk = 8;
// A group's source pixels are picked by byte permutes from a 64-byte window
// of its row, which holds the columns within 20 of its first: enough for a
// resized stretch. Blocks with a jump in the column map take a second window
// for the columns past the first; a two-table permute costs twice as much,
// so only they do.
constexpr int kWindowBytes = 64, kWindowSpan = 20;

struct alignas(64) Group {
  // Where each pixel's channels are in the windows (first 0..63, second
  // 64..127): p0's red, green and blue, then p1's, one 32-bit lane a pixel.
  // The permutes keep each lane's low byte and zero the rest, which leaves
  // the channel as a 32-bit integer.
  uint32_t idx[6][kGroup];
  float f[kGroup], g[kGroup];
  // With the gradient only; -denB, as (-a) * denB is a * -denB exactly.
  float gsum[kGroup], denW[kGroup], negDenB[kGroup];
  float dg[3][kGroup];
  int baseA, baseB;  // the windows' offsets in a row
};

GB_AVX512 inline __m512i signBits() { return _mm512_set1_epi32(INT32_MIN); }

GB_AVX512 inline __mmask16 firstLanes(int n) { return static_cast<__mmask16>((1u << n) - 1); }

GB_AVX512 inline __mmask16 inRange(__m512 v, float lo, float hi) {
  return _mm512_cmp_ps_mask(v, _mm512_set1_ps(lo), _CMP_GE_OQ) &
         _mm512_cmp_ps_mask(v, _mm512_set1_ps(hi), _CMP_LE_OQ);
}

// Sixteen values from a[x], the last of the n there repeated past them.
GB_AVX512 inline __m512i loadInts(const int* a, int x, int n) {
  return _mm512_mask_loadu_epi32(_mm512_set1_epi32(a[x + n - 1]), firstLanes(n), a + x);
}
GB_AVX512 inline __m512 loadFloats(const float* a, int x, int n) {
  return _mm512_mask_loadu_ps(_mm512_set1_ps(a[x + n - 1]), firstLanes(n), a + x);
}

// Lays out output columns x .. x + 15 (repeating x1 - 1 past x1) and tells
// how many windows they need; Generic when two are not enough, or when
// values are out of the range where the kernel's shortcuts are exact.
template <bool gradient>
GB_AVX512 Kind layoutGroup(const SmartPlan& p, int x, int x1, Group& gr) {
  const int n = std::min(kGroup, x1 - x);
  const __m512i c0 = loadInts(p.m0.data(), x, n), c1 = loadInts(p.m1.data(), x, n);
  // The first window starts at the lowest column, the second at the lowest
  // one the first misses.
  const int lo = _mm512_reduce_min_epi32(_mm512_min_epi32(c0, c1));
  const __m512i endA = _mm512_set1_epi32(lo + kWindowSpan);
  const __mmask16 pastA0 = _mm512_cmpgt_epi32_mask(c0, endA), pastA1 = _mm512_cmpgt_epi32_mask(c1, endA);
  int lo2 = p.SrcW;
  if ((pastA0 | pastA1) != 0) {
    lo2 = std::min(_mm512_mask_reduce_min_epi32(pastA0, c0), _mm512_mask_reduce_min_epi32(pastA1, c1));
    const __m512i endB = _mm512_set1_epi32(lo2 + kWindowSpan);
    if ((_mm512_cmpgt_epi32_mask(c0, endB) & pastA0) != 0 ||
        (_mm512_cmpgt_epi32_mask(c1, endB) & pastA1) != 0) {
      return Kind::Generic;
    }
  }
  // Windows end inside the row, so that no read passes the frame's end.
  const int last = p.SrcW * 3 - kWindowBytes;
  gr.baseA = std::min(lo * 3, last);
  gr.baseB = std::min(lo2 * 3, last);
  const __m512i baseA = _mm512_set1_epi32(gr.baseA), baseB = _mm512_set1_epi32(gr.baseB - kWindowBytes);
  const __m512i cols[2] = {c0, c1};
  const __mmask16 pastA[2] = {pastA0, pastA1};
  for (int s = 0; s < 2; ++s) {
    const __m512i bytes = _mm512_add_epi32(cols[s], _mm512_slli_epi32(cols[s], 1));  // 3 c
    const __m512i at = _mm512_mask_sub_epi32(_mm512_sub_epi32(bytes, baseA), pastA[s], bytes, baseB);
    for (int ch = 0; ch < 3; ++ch)
      _mm512_store_si512(gr.idx[s * 3 + ch], _mm512_add_epi32(at, _mm512_set1_epi32(ch)));
  }
  const __m512 f = loadFloats(p.fr.data(), x, n);
  _mm512_store_ps(gr.f, f);
  _mm512_store_ps(gr.g, _mm512_sub_ps(_mm512_set1_ps(1.0f), f));
  // The kernel truncates without first clamping at 255, and takes the
  // correction's scale as a max rather than by the sign of a. Both are exact
  // when weights, corrections and channel sums are within 2^20 and the
  // denominators between 0 and 2^20: the blend then stays below 2^30, the
  // two products a * denW and a * -denB have opposite signs (where both are
  // zeros, either makes the factor 1) and the factor is between 0 and 1.
  // Other plans go the generic way.
  constexpr float kBound = 0x1p20f;
  __mmask16 within = inRange(f, -kBound, kBound);
  if constexpr (gradient) {
    const __m512 gsum = loadFloats(p.gsum.data(), x, n);
    const __m512 denW = loadFloats(p.denW.data(), x, n), denB = loadFloats(p.denB.data(), x, n);
    within &= inRange(gsum, -kBound, kBound) & inRange(denW, 0, kBound) & inRange(denB, 0, kBound);
    _mm512_store_ps(gr.gsum, gsum);
    _mm512_store_ps(gr.denW, denW);
    _mm512_store_ps(gr.negDenB, _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(denB), signBits())));
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i xs =
        _mm512_min_epi32(_mm512_add_epi32(_mm512_set1_epi32(x), lane), _mm512_set1_epi32(x + n - 1));
    const __m512i at = _mm512_add_epi32(xs, _mm512_slli_epi32(xs, 1));
    for (int ch = 0; ch < 3; ++ch) {
      const __m512 dg = _mm512_i32gather_ps(_mm512_add_epi32(at, _mm512_set1_epi32(ch)), p.dg.data(), 4);
      within &= inRange(dg, -kBound, kBound);
      _mm512_store_ps(gr.dg[ch], dg);
    }
  }
  if (within != 0xffff) return Kind::Generic;
  return (pastA0 | pastA1) != 0 ? Kind::TwoWindows : Kind::OneWindow;
}

// A block's twelve channel vectors (red, green, blue of each group in turn)
// are packed to bytes four at a time, in this order, so that each output
// vector draws from two of the three packed vectors (kOutSources).
constexpr int kPackOrder[3][4] = {{3, 4, 5, 0}, {1, 2, 9, 10}, {6, 7, 8, 11}};
constexpr int kOutSources[3][2] = {{0, 1}, {0, 2}, {1, 2}};

// The byte permutes that put the packed vectors in output order. Packing
// (32 to 16 bits, then 16 to 8) works within 16-byte lanes: lane k of a
// packed vector holds elements 4k .. 4k + 3 of each of its four vectors.
constexpr std::array<std::array<uint8_t, 64>, 3> interleaveIndices() {
  std::array<std::array<uint8_t, 64>, 3> t{};
  for (int v = 0; v < 3; ++v) {
    for (int b = 0; b < 64; ++b) {
      const int o = 64 * v + b, px = o / 3, e = px % kGroup;
      const int seq = 3 * (px / kGroup) + o % 3;
      int at = -1;
      for (int s = 0; s < 2; ++s) {
        for (int m = 0; m < 4; ++m) {
          if (kPackOrder[kOutSources[v][s]][m] == seq) at = 64 * s + 16 * (e / 4) + 4 * m + e % 4;
        }
      }
      if (at < 0) throw "an output byte is in neither source";  // fails the constant evaluation
      t[v][b] = static_cast<uint8_t>(at);
    }
  }
  return t;
}
alignas(64) constexpr std::array<std::array<uint8_t, 64>, 3> kInterleave = interleaveIndices();

// Channel k (see Group::idx) of a group's sixteen pixels, as floats.
template <bool twoWindows>
GB_AVX512 inline __m512 gathered(const Group& gr, int k, __m512i winA, __m512i winB) {
  constexpr __mmask64 kLowBytes = 0x1111111111111111;
  const __m512i idx = _mm512_load_si512(gr.idx[k]);
  if constexpr (twoWindows) {
    return _mm512_cvtepi32_ps(_mm512_maskz_permutex2var_epi8(kLowBytes, winA, idx, winB));
  } else {
    return _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(kLowBytes, idx, winA));
  }
}

// One group of one row: its three channels as truncated integers, which the
// packing to bytes saturates to 0 .. 255: what the generic path's max, min
// and truncation give, NaN included (see layoutGroup on the bounds).
template <bool gradient, bool twoWindows>
GB_AVX512 inline void blendGroup(const Group& gr, const uint8_t* row, __m512i* out) {
  const __m512i winA = _mm512_loadu_si512(row + gr.baseA);
  const __m512i winB = twoWindows ? _mm512_loadu_si512(row + gr.baseB) : winA;
  const __m512 f = _mm512_load_ps(gr.f), g = _mm512_load_ps(gr.g);
  __m512 v[3];
  for (int c = 0; c < 3; ++c) {
    v[c] = _mm512_add_ps(_mm512_mul_ps(gathered<twoWindows>(gr, 3 + c, winA, winB), f),
                         _mm512_mul_ps(gathered<twoWindows>(gr, c, winA, winB), g));
  }
  if constexpr (gradient) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 a = _mm512_sub_ps(_mm512_add_ps(_mm512_add_ps(v[0], v[1]), v[2]), _mm512_load_ps(gr.gsum));
    // a >= 0 ? a * denW : (-a) * denB, as layoutGroup allows; then
    // min(1, s) is std::min(s, 1): 1 < s ? 1 : s.
    const __m512 s = _mm512_max_ps(_mm512_mul_ps(a, _mm512_load_ps(gr.denW)),
                                   _mm512_mul_ps(a, _mm512_load_ps(gr.negDenB)));
    const __m512 k = _mm512_sub_ps(one, _mm512_min_ps(one, s));
    for (int c = 0; c < 3; ++c) v[c] = _mm512_add_ps(v[c], _mm512_mul_ps(_mm512_load_ps(gr.dg[c]), k));
  }
  for (int c = 0; c < 3; ++c) out[c] = _mm512_cvttps_epi32(_mm512_add_ps(v[c], _mm512_set1_ps(0.5f)));
}

// One block of one row, written to `o`; `bytes` (at most 192) of it are kept.
template <bool gradient, bool twoWindows>
GB_AVX512 inline void blendBlock(const Group* gr, const uint8_t* row, uint8_t* o, int bytes) {
  __m512i ch[3 * kGroupsPerBlock];
  // Unrolled, the twelve channel vectors stay in registers.
#pragma GCC unroll 4
  for (int j = 0; j < kGroupsPerBlock; ++j) blendGroup<gradient, twoWindows>(gr[j], row, &ch[3 * j]);
  __m512i packed[3];
  for (int q = 0; q < 3; ++q) {
    const int* in = kPackOrder[q];
    packed[q] = _mm512_packus_epi16(_mm512_packus_epi32(ch[in[0]], ch[in[1]]),
                                    _mm512_packus_epi32(ch[in[2]], ch[in[3]]));
  }
  for (int v = 0; v < 3; ++v) {
    const __m512i idx = _mm512_load_si512(kInterleave[v].data());
    const __m512i r = _mm512_permutex2var_epi8(packed[kOutSources[v][0]], idx, packed[kOutSources[v][1]]);
    const int keep = bytes - 64 * v;
    if (keep >= 64) {
      _mm512_storeu_si512(o + 64 * v, r);
    } else if (keep > 0) {
      _mm512_mask_storeu_epi8(o + 64 * v, (__mmask64{1} << keep) - 1, r);
    }
  }
}

template <bool gradient>
GB_AVX512 void blendColumnsAvx512(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  const size_t srcRow = static_cast<size_t>(p.SrcW) * 3, outRow = static_cast<size_t>(p.OutW) * 3;
  Group groups[kBlocksPerChunk * kGroupsPerBlock];
  Kind kind[kBlocksPerChunk];
  for (int cx = x0; cx < x1; cx += kBlocksPerChunk * kBlock) {
    const int end = std::min(x1, cx + kBlocksPerChunk * kBlock);
    const int blocks = (end - cx + kBlock - 1) / kBlock;
    for (int b = 0; b < blocks; ++b) {
      kind[b] = Kind::OneWindow;
      for (int j = 0; j < kGroupsPerBlock && kind[b] != Kind::Generic; ++j) {
        const int g = b * kGroupsPerBlock + j;
        kind[b] =
            std::max(kind[b], layoutGroup<gradient>(p, std::min(cx + g * kGroup, end - 1), end, groups[g]));
      }
    }
    for (int y = 0; y < p.H; ++y) {
      const uint8_t* row = src + y * srcRow;
      uint8_t* o = out + y * outRow + static_cast<size_t>(cx) * 3;
      for (int b = 0; b < blocks; ++b) {
        const int bytes = std::min(kBlock, end - cx - b * kBlock) * 3;
        const Group* gr = &groups[b * kGroupsPerBlock];
        if (kind[b] == Kind::OneWindow) {
          blendBlock<gradient, false>(gr, row, o + b * kBlock * 3, bytes);
        } else if (kind[b] == Kind::TwoWindows) {
          blendBlock<gradient, true>(gr, row, o + b * kBlock * 3, bytes);
        }
      }
    }
    // Blocks that two windows can't serve go the generic way.
    blendGenericRuns(p, src, out, std::span(kind, static_cast<size_t>(blocks)), cx, kBlock, end);
  }
}

}  // namespace

void blendAvx512(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1) {
  // Rows narrower than a window go the generic way.
  const auto columns = p.SrcW * 3 < kWindowBytes ? blendGeneric
                       : p.Gradient              ? blendColumnsAvx512<true>
                                                 : blendColumnsAvx512<false>;
  columns(p, src, out, x0, x1);
}

}  // namespace gb::smart::blend

#endif
