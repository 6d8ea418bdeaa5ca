#include "smart/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/probe.h"
#include "output/layout.h"
#include "process/ffmpeg_run.h"
#include "smart/arrange.h"
#include "util/text.h"

namespace gb::smart {

namespace {

constexpr int kMaxFrames = 120;
constexpr int kMaxSampled = 40;
// Match costs closer than this (in luma levels) are taken as equal.
constexpr double kEqualCost = 0.05;

// Lower medians of the histograms: per value, the first level at which the
// running count reaches half of `total`, 255 when none below it does. The
// levels are walked for all values at once, so the table is read in order.
std::vector<float> histogramMedians(const std::vector<uint32_t>& hist, size_t values, uint64_t total) {
  std::vector<uint64_t> seen(values, 0);
  std::vector<float> median(values, 255.0f);
  std::vector<bool> found(values, false);
  size_t left = values;
  for (int v = 0; v < 255 && left > 0; ++v) {
    const uint32_t* h = &hist[static_cast<size_t>(v) * values];
    for (size_t i = 0; i < values; ++i) {
      seen[i] += h[i];
      if (!found[i] && 2 * seen[i] >= total) {
        found[i] = true;
        median[i] = static_cast<float>(v);
        --left;
      }
    }
  }
  return median;
}

// Runs body(from, to) over [0, n) split between this thread and one more,
// for the stages that run once every frame has arrived, when the decoder no
// longer needs the other core. Each part is computed exactly as a single
// pass would, so the results do not depend on the split.
template <class Body>
void splitInTwo(int n, const Body& body) {
  if (n < 2) {
    body(0, n);
    return;
  }
  std::jthread other([&] { body(n / 2, n); });
  body(0, n / 2);
}

// lumaOf for 8-bit channels, with each channel's product looked up: the
// same products, summed in the same order, so the same floats.
struct LumaTable {
  std::array<float, 256> r, g, b;
  LumaTable() {
    for (int v = 0; v < 256; ++v) {
      r[v] = 0.299f * static_cast<float>(v);
      g[v] = 0.587f * static_cast<float>(v);
      b[v] = 0.114f * static_cast<float>(v);
    }
  }
  float operator()(const uint8_t* px) const { return (r[px[0]] + g[px[1]]) + b[px[2]]; }
};
const LumaTable kLuma;

}  // namespace

FrameTally::FrameTally(int w, int h)
    : w_(w),
      h_(h),
      hist_(static_cast<size_t>(w) * 3 * 256, 0),
      sum_(w),
      sumSq_(w),
      lo_(static_cast<size_t>(w) * 3),
      hi_(static_cast<size_t>(w) * 3) {}

void FrameTally::add(std::span<const uint8_t> frame) {
  const size_t values = static_cast<size_t>(w_) * 3;
  const uint8_t* const data = frame.data();
  // The table is level-major, so the many pixels of one background level
  // count into neighbouring cells.
  uint32_t* const hist = hist_.data();
  for (int y = 0; y < h_; ++y) {
    const uint8_t* px = data + static_cast<size_t>(y) * values;
    for (size_t i = 0; i < values; ++i) ++hist[px[i] * values + i];
  }

  // Local pointers, so that the compiler sees the buffers apart and
  // vectorises across the columns.
  float* __restrict sum = sum_.data();
  float* __restrict sumSq = sumSq_.data();
  std::fill(sum, sum + w_, 0.0f);
  std::fill(sumSq, sumSq + w_, 0.0f);
  for (int y = 0; y < h_; ++y) {
    const uint8_t* __restrict px = data + static_cast<size_t>(y) * values;
    for (int x = 0; x < w_; ++x) {
      float v = kLuma(px + x * 3);
      sum[x] += v;
      sumSq[x] += v * v;
    }
  }
  for (int x = 0; x < w_; ++x) {
    float mean = sum[x] / static_cast<float>(h_);
    float meanSq = sumSq[x] / static_cast<float>(h_);
    means_.push_back(mean);
    devs_.push_back(static_cast<float>(std::sqrt(static_cast<double>(std::max(0.0f, meanSq - mean * mean)))));
  }

  uint8_t* __restrict lo = lo_.data();
  uint8_t* __restrict hi = hi_.data();
  std::copy(data, data + values, lo);
  std::copy(data, data + values, hi);
  for (int y = 1; y < h_; ++y) {
    const uint8_t* __restrict px = data + static_cast<size_t>(y) * values;
    for (size_t j = 0; j < values; ++j) {
      lo[j] = std::min(lo[j], px[j]);
      hi[j] = std::max(hi[j], px[j]);
    }
  }
  for (int x = 0; x < w_; ++x) {
    int r = 0;
    for (int c = 0; c < 3; ++c) r = std::max(r, hi[x * 3 + c] - lo[x * 3 + c]);
    ranges_.push_back(static_cast<uint8_t>(r));
  }
  ++frames_;
}

size_t FrameTally::bytes() const {
  return hist_.size() * sizeof(uint32_t) +
         (means_.size() + devs_.size() + sum_.size() + sumSq_.size()) * sizeof(float) + ranges_.size() +
         lo_.size() + hi_.size();
}

FrameTally tallyFrames(const FrameSet& f) {
  FrameTally t(f.w, f.h);
  for (const auto& frame : f.frames) t.add(frame);
  return t;
}

std::vector<float> backgroundProfile(const FrameSet& f) {
  FrameTally t = tallyFrames(f);
  return backgroundProfile(f, t);
}

std::vector<float> backgroundProfile(const FrameSet& f, FrameTally& t) {
  const int tw = f.w;
  const size_t values = static_cast<size_t>(tw) * 3;
  std::vector<uint32_t>& hist = t.hist_;
  std::vector<float> profile = histogramMedians(hist, values, static_cast<uint64_t>(f.h) * f.count());

  std::vector<float> profileLuma(tw);
  for (int x = 0; x < tw; ++x) {
    profileLuma[x] = lumaOf(profile[x * 3], profile[x * 3 + 1], profile[x * 3 + 2]);
  }
  std::vector<char> typical(f.h, 0);
  const double cells = static_cast<double>(f.count()) * tw;
  splitInTwo(f.h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      double sum = 0;
      for (const auto& frame : f.frames) {
        const uint8_t* px = frame.data() + static_cast<size_t>(y) * tw * 3;
        for (int x = 0; x < tw; ++x) {
          float l = kLuma(px + x * 3);
          sum += std::fabs(l - profileLuma[x]);
        }
      }
      typical[y] = sum / cells < 3.0 ? 1 : 0;
    }
  });
  const int typicalRows = static_cast<int>(std::count(typical.begin(), typical.end(), 1));
  if (typicalRows < 2) return profile;

  // The typical rows' histograms: whichever is less work, the whole table
  // less the other rows, or the typical rows counted afresh.
  const bool subtract = f.h - typicalRows <= typicalRows;
  const char counted = subtract ? 0 : 1;
  splitInTwo(tw, [&](int x0, int x1) {
    const size_t i0 = static_cast<size_t>(x0) * 3, i1 = static_cast<size_t>(x1) * 3;
    if (!subtract) {
      for (int v = 0; v < 256; ++v) std::fill(&hist[v * values + i0], &hist[v * values + i1], 0);
    }
    for (const auto& frame : f.frames) {
      for (int y = 0; y < f.h; ++y) {
        if (typical[y] != counted) continue;
        const uint8_t* px = frame.data() + static_cast<size_t>(y) * values;
        if (subtract) {
          for (size_t i = i0; i < i1; ++i) --hist[px[i] * values + i];
        } else {
          for (size_t i = i0; i < i1; ++i) ++hist[px[i] * values + i];
        }
      }
    }
  });
  return histogramMedians(hist, values, static_cast<uint64_t>(typicalRows) * f.count());
}

std::vector<float> smoothProfile(std::span<const float> profile, int tw, int r) {
  std::vector<float> out(static_cast<size_t>(tw) * 3);
  const float n = static_cast<float>(2 * r + 1);
  for (int x = 0; x < tw; ++x) {
    for (int c = 0; c < 3; ++c) {
      float sum = 0;
      for (int k = x - r; k <= x + r; ++k) sum += profile[std::clamp(k, 0, tw - 1) * 3 + c];
      out[x * 3 + c] = sum / n;
    }
  }
  return out;
}

int profileRadius(int tw) { return std::max(5, tw / 140); }

bool isGradient(std::span<const float> profile, std::span<const float> smoothed, int tw) {
  float e = 0;
  for (int c = 0; c < 3; ++c) {
    float lo = smoothed[c], hi = smoothed[c];
    for (int x = 1; x < tw; ++x) {
      lo = std::min(lo, smoothed[x * 3 + c]);
      hi = std::max(hi, smoothed[x * 3 + c]);
    }
    e = std::max(e, hi - lo);
  }
  float d = 0;
  for (int x = 1; x < tw; ++x) {
    for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(profile[x * 3 + c] - profile[(x - 1) * 3 + c]));
  }
  return e >= 6 && d <= 6;
}

ColumnStats columnStats(const FrameSet& f) {
  FrameTally t = tallyFrames(f);
  return columnStats(t);
}

ColumnStats columnStats(const FrameTally& t) {
  const int tw = t.w_, l = t.frames_;
  ColumnStats s;
  s.tw = tw;
  const int n = std::min(l, kMaxSampled);
  const int step = std::max(1, l / n);
  for (int i = 0; i < l && s.sampled < n; i += step) {
    const auto at = t.means_.begin() + static_cast<ptrdiff_t>(i) * tw;
    s.means.insert(s.means.end(), at, at + tw);
    const auto dat = t.devs_.begin() + static_cast<ptrdiff_t>(i) * tw;
    s.devs.insert(s.devs.end(), dat, dat + tw);
    ++s.sampled;
  }

  // Per column, the largest channel range of each frame, then its 95th percentile.
  s.activity.resize(tw);
  const size_t at = static_cast<size_t>(std::floor((l - 1) * 0.95));
  std::vector<uint8_t> column(l);
  for (int x = 0; x < tw; ++x) {
    for (int i = 0; i < l; ++i) column[i] = t.ranges_[static_cast<size_t>(i) * tw + x];
    std::nth_element(column.begin(), column.begin() + static_cast<ptrdiff_t>(at), column.end());
    s.activity[x] = column[at];
  }
  return s;
}

namespace {

// The mean difference between columns P apart: luma means and deviations,
// every other column, over the sampled frames.
double periodError(const ColumnStats& s, int P) {
  const int tw = s.tw;
  double sum = 0;
  int64_t count = 0;
  for (int k = 0; k < s.sampled; ++k) {
    const float* m = &s.means[static_cast<size_t>(k) * tw];
    const float* d = &s.devs[static_cast<size_t>(k) * tw];
    for (int x = 0; x + P < tw; x += 2) {
      sum +=
          std::fabs(static_cast<double>(m[x + P] - m[x])) + std::fabs(static_cast<double>(d[x + P] - d[x]));
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : 0;
}

// periodError of P and P + 1 together, one in each half of a vector: each
// sum takes the same terms in the same order as on its own.
void periodErrors(const ColumnStats& s, int P, double* out) {
#if defined(__SSE2__)
  const int tw = s.tw;
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  __m128d sum = _mm_setzero_pd();
  int64_t count0 = 0, count1 = 0;
  auto pair = [](const float* p) {
    return _mm_castsi128_ps(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));  // two floats, any alignment
  };
  for (int k = 0; k < s.sampled; ++k) {
    const float* m = &s.means[static_cast<size_t>(k) * tw];
    const float* d = &s.devs[static_cast<size_t>(k) * tw];
    int x = 0;
    for (; x + P + 1 < tw; x += 2) {
      const __m128d dm = _mm_and_pd(_mm_cvtps_pd(_mm_sub_ps(pair(m + x + P), _mm_set1_ps(m[x]))), magnitude);
      const __m128d dd = _mm_and_pd(_mm_cvtps_pd(_mm_sub_ps(pair(d + x + P), _mm_set1_ps(d[x]))), magnitude);
      sum = _mm_add_pd(sum, _mm_add_pd(dm, dd));
      ++count0;
      ++count1;
    }
    if (x + P < tw) {
      // P's last term of this frame, in its own lane only (adding 0 leaves
      // the other as it is), before the next frame's terms.
      const double t =
          std::fabs(static_cast<double>(m[x + P] - m[x])) + std::fabs(static_cast<double>(d[x + P] - d[x]));
      sum = _mm_add_pd(sum, _mm_set_pd(0.0, t));
      ++count0;
    }
  }
  alignas(16) double sums[2];
  _mm_store_pd(sums, sum);
  out[0] = count0 > 0 ? sums[0] / static_cast<double>(count0) : 0;
  out[1] = count1 > 0 ? sums[1] / static_cast<double>(count1) : 0;
#else
  out[0] = periodError(s, P);
  out[1] = periodError(s, P + 1);
#endif
}

}  // namespace

Result<PeriodSearch> findPeriod(const ColumnStats& s, int H, std::FILE* debug) {
  const int tw = s.tw;
  const int shortest = std::max(3 * H, tw / 40);
  const int longest = (2 * tw) / 3;
  // 3H < 2tw/3 holds only when the tile is more than 4.5 times its height.
  if (shortest >= longest)
    return fail(
        ErrorKind::Invalid,
        "this video is too narrow to extend smartly: scaled to the screen's height it is {} times as wide as "
        "it is high, and a repeating pattern needs more than 4.5 times; choose Whole tiles or Edge to edge "
        "instead, or use a wider version of the artwork",
        shortNum(std::floor(10.0 * tw / H) / 10));

  std::vector<double> errs(longest - shortest + 1);
  splitInTwo(longest - shortest + 1, [&](int i0, int i1) {
    int P = shortest + i0;
    for (; P + 1 < shortest + i1; P += 2) periodErrors(s, P, &errs[P - shortest]);
    if (P < shortest + i1) errs[P - shortest] = periodError(s, P);
  });

  PeriodSearch r;
  size_t bestAt = 0;
  for (size_t i = 1; i < errs.size(); ++i) {
    if (errs[i] < errs[bestAt]) bestAt = i;
  }
  r.best = shortest + static_cast<int>(bestAt);
  r.err = errs[bestAt];
  std::vector<double> sorted = errs;
  std::sort(sorted.begin(), sorted.end());
  r.typical = sorted[sorted.size() / 2];

  double grand = 0;
  for (float m : s.means) grand += m;
  grand /= static_cast<double>(s.means.size());
  double dev = 0;
  for (float m : s.means) dev += std::fabs(m - grand);
  r.devE = dev / static_cast<double>(s.means.size());

  if (debug) {
    fmt::print(debug, "period {} err {:.2f} typical {:.2f} devE {:.2f}\n", r.best, r.err, r.typical, r.devE);
    std::fflush(debug);
  }
  if (r.devE < 0.5 || r.err > 0.55 * r.typical) {
    return fail(ErrorKind::Invalid,
                "this video's artwork doesn't repeat across its width, so it can't be extended smartly");
  }

  // The fundamental: the first local minimum almost as good as the best, so a
  // multiple of the spacing that happens to score a little better loses.
  r.period = r.best;
  const double limit = 1.25 * r.err + 0.05;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (errs[i] > limit) continue;
    if (i > 0 && errs[i] > errs[i - 1]) continue;
    if (i + 1 < errs.size() && errs[i] > errs[i + 1]) continue;
    r.period = shortest + static_cast<int>(i);
    break;
  }
  return r;
}

std::vector<double> smoothActivity(std::span<const double> activity) {
  const int tw = static_cast<int>(activity.size());
  std::vector<double> out(tw);
  for (int x = 0; x < tw; ++x) {
    const int a = std::max(0, x - 4), b = std::min(tw - 1, x + 4);
    double sum = 0;
    for (int k = a; k <= b; ++k) sum += activity[k];
    out[x] = sum / (b - a + 1);
  }
  return out;
}

int cutColumn(std::span<const double> smoothedActivity, int o) {
  const int tw = static_cast<int>(smoothedActivity.size());
  const int from = std::max(0, tw / 2 - o), to = std::min(tw / 2, tw - o);
  int cut = from;
  for (int x = from + 1; x <= to; ++x) {
    if (smoothedActivity[x] < smoothedActivity[cut]) cut = x;
  }
  return cut;
}

Result<int> matchColumn(const ColumnStats& s, std::span<const double> smoothedActivity, int cut, int o) {
  const int tw = s.tw;
  const int margin = std::max(4, o / 20);
  const int from = std::max(0, cut + o - margin), to = std::min(tw - 1, cut + o + margin);
  if (from > to) return fail(ErrorKind::Invalid, "couldn't find a clean place to repeat the artwork");
  std::vector<double> costs;
  costs.reserve(static_cast<size_t>(to - from + 1));
  for (int B = from; B <= to; ++B) {
    double sum = 0;
    int64_t count = 0;
    for (int k = 0; k < s.sampled; ++k) {
      const float* m = &s.means[static_cast<size_t>(k) * tw];
      for (int off = -30; off < 30; ++off) {
        const int a = cut + off, b = B + off;
        if (a < 0 || a >= tw || b < 0 || b >= tw) continue;
        sum += std::fabs(static_cast<double>(m[a] - m[b]));
        ++count;
      }
    }
    costs.push_back((count > 0 ? sum / static_cast<double>(count) : 1e9) + smoothedActivity[B]);
  }
  // Costs within a twentieth of a level of the lowest count as equal (a
  // plain gap matches a plain gap anywhere); among them the one nearest a
  // whole period wins, so the repeat is the artwork's own spacing and copies
  // of it stay evenly spaced. The first among equally near ones.
  const double lowest = *std::min_element(costs.begin(), costs.end());
  int match = -1;
  for (int B = from; B <= to; ++B) {
    if (costs[B - from] > lowest + kEqualCost) continue;
    if (match < 0 || std::abs(B - (cut + o)) < std::abs(match - (cut + o))) match = B;
  }
  if (match <= cut) return fail(ErrorKind::Invalid, "couldn't find a clean place to repeat the artwork");
  return match;
}

std::vector<bool> flatColumns(std::span<const double> activity, int H) {
  const int tw = static_cast<int>(activity.size());
  const int minRun = std::max(12, (3 * H) / 10);
  std::vector<bool> flat(tw, false);
  for (int x = 0; x < tw;) {
    if (activity[x] >= 8) {
      ++x;
      continue;
    }
    int end = x;
    while (end < tw && activity[end] < 8) ++end;
    if (end - x >= minRun) std::fill(flat.begin() + x, flat.begin() + end, true);
    x = end;
  }
  return flat;
}

void removeBackground(ColumnStats& s, std::span<const float> profile) {
  for (int x = 0; x < s.tw; ++x) {
    const float bg = lumaOf(profile[x * 3], profile[x * 3 + 1], profile[x * 3 + 2]);
    for (int k = 0; k < s.sampled; ++k) s.means[static_cast<size_t>(k) * s.tw + x] -= bg;
  }
}

Result<Analysis> analyseFrames(const FrameSet& f, Size out, std::FILE* debug) {
  FrameTally t = tallyFrames(f);
  return analyseFrames(f, t, out, debug);
}

Result<Analysis> analyseFrames(const FrameSet& f, FrameTally& t, Size out, std::FILE* debug) {
  Analysis a;
  a.tw = f.w;
  a.H = out.h;
  a.OW = out.w;
  std::vector<float> profile = backgroundProfile(f, t);
  a.smoothed = smoothProfile(profile, a.tw, profileRadius(a.tw));
  a.gradient = isGradient(profile, a.smoothed, a.tw);

  ColumnStats stats = columnStats(t);
  if (a.gradient) removeBackground(stats, profile);
  auto period = findPeriod(stats, a.H, debug);
  if (!period) return std::unexpected(period.error());
  a.period = period->period;

  std::vector<double> act = smoothActivity(stats.activity);
  a.cut = cutColumn(act, a.period);
  auto match = matchColumn(stats, act, a.cut, a.period);
  if (!match) return std::unexpected(match.error());
  a.segment = *match - a.cut;
  a.flat = flatColumns(stats.activity, a.H);
  return a;
}

std::vector<std::string> planFrameArgs(const std::string& path, int tw, int H, bool still) {
  std::vector<std::string> a = quietArgs();
  a.insert(a.end(), {"-i", path, "-vf"});
  // The fps filter makes no frame from a one-picture input; that one
  // picture tells all that its repeats would.
  a.push_back(fmt::format("{}scale={}:{}:flags=bicubic+{},format=rgb24", still ? "" : "fps=4,", tw, H,
                          "accurate_rnd+full_chroma_int+full_chroma_inp"));
  // Exactly the frames the analysis keeps: ffmpeg stops decoding after them.
  a.insert(a.end(), {"-frames:v", still ? "1" : fmt::format("{}", kMaxFrames), "-f", "rawvideo", "pipe:1"});
  return a;
}

Result<FrameSet> readPlanFrames(const std::string& ffmpeg, const std::string& path, bool still, int tw, int H,
                                FrameTally* tally) {
  // Room for a couple of frames in the pipe, so that ffmpeg decodes on while
  // a frame is tallied.
  auto run = FFmpegRun::start({}, ffmpeg, planFrameArgs(path, tw, H, still), {.pipeBytes = 1 << 20});
  if (!run) return std::unexpected(run.error());

  FrameSet f;
  f.w = tw;
  f.h = H;
  f.frames.reserve(kMaxFrames);
  while (f.count() < kMaxFrames) {
    std::vector<uint8_t> frame(f.frameBytes());
    if (!run->readFrame(frame)) break;
    // Tallied while ffmpeg decodes the next frames.
    if (tally) tally->add(frame);
    f.frames.push_back(std::move(frame));
  }
  if (auto st = framesRead(run->status("ffmpeg failed"), f.count(), "couldn't read the video"); !st)
    return std::unexpected(st.error());
  return f;
}

Result<PlanFrames> ReadPlanFrames(const std::string& ffmpeg, const VideoInfo& src, int h) {
  const int tw = TileWidth(src.width, src.height, h);
  FrameTally tally(tw, h);
  auto frames = readPlanFrames(ffmpeg, src.path, src.still, tw, h, &tally);
  if (!frames) return std::unexpected(frames.error());
  return PlanFrames{std::move(*frames), std::move(tally)};
}

Result<SmartPlan> PlanSmart(const PlanFrames& frames, Size out) {
  // The analysis uses its tally up; the frames may serve other widths.
  FrameTally tally = frames.tally;
  const char* dbg = std::getenv("VISTROPE_DEBUG");
  auto a = analyseFrames(frames.set, tally, out, dbg && *dbg ? stderr : nullptr);
  if (!a) return std::unexpected(a.error());
  return arrange(*a);
}

Result<SmartPlan> PlanSmart(const std::string& ffmpeg, const VideoInfo& src, Size out) {
  auto frames = ReadPlanFrames(ffmpeg, src, out.h);
  if (!frames) return std::unexpected(frames.error());
  return PlanSmart(*frames, out);
}

}  // namespace gb::smart
