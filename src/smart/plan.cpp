#include "smart/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "analysis/probe.h"
#include "output/layout.h"
#include "process/child.h"
#include "smart/arrange.h"

namespace gb::smart {

namespace {

constexpr int kMaxFrames = 120;
constexpr int kMaxSampled = 40;
// Match costs closer than this (in luma levels) are taken as equal.
constexpr double kEqualCost = 0.05;

// Columns whose histograms are filled together: 32 columns x 3 channels x 256
// bins of 4 bytes stay in the L2 cache, where one table for a whole 1920-pixel
// tile (6 MB) would miss on nearly every count.
constexpr int kHistColumns = 32;

// Lower medians of per-column, per-channel histograms over the rows for which
// `useRow` is true.
std::vector<float> medianProfile(const FrameSet& f, const std::vector<bool>& useRow) {
  const int tw = f.w;
  uint64_t rows = 0;
  for (int y = 0; y < f.h; ++y) rows += useRow[y] ? 1 : 0;
  const uint64_t total = rows * static_cast<uint64_t>(f.count());
  std::vector<float> profile(static_cast<size_t>(tw) * 3);
  std::vector<uint32_t> hist(static_cast<size_t>(kHistColumns) * 3 * 256);
  for (int x0 = 0; x0 < tw; x0 += kHistColumns) {
    const int values = std::min(kHistColumns, tw - x0) * 3;
    std::fill(hist.begin(), hist.end(), 0);
    for (const auto& frame : f.frames) {
      for (int y = 0; y < f.h; ++y) {
        if (!useRow[y]) continue;
        const uint8_t* px = frame.data() + (static_cast<size_t>(y) * tw + x0) * 3;
        for (int i = 0; i < values; ++i) ++hist[static_cast<size_t>(i) * 256 + px[i]];
      }
    }
    for (int i = 0; i < values; ++i) {
      const uint32_t* h = &hist[static_cast<size_t>(i) * 256];
      uint64_t seen = 0;
      int v = 0;
      for (; v < 255; ++v) {
        seen += h[v];
        if (2 * seen >= total) break;
      }
      profile[static_cast<size_t>(x0) * 3 + i] = static_cast<float>(v);
    }
  }
  return profile;
}

}  // namespace

std::vector<float> backgroundProfile(const FrameSet& f) {
  const int tw = f.w;
  std::vector<float> profile = medianProfile(f, std::vector<bool>(f.h, true));

  std::vector<float> profileLuma(tw);
  for (int x = 0; x < tw; ++x) {
    profileLuma[x] = lumaOf(profile[x * 3], profile[x * 3 + 1], profile[x * 3 + 2]);
  }
  std::vector<bool> typical(f.h, false);
  int typicalRows = 0;
  const double cells = static_cast<double>(f.count()) * tw;
  for (int y = 0; y < f.h; ++y) {
    double sum = 0;
    for (const auto& frame : f.frames) {
      const uint8_t* px = frame.data() + static_cast<size_t>(y) * tw * 3;
      for (int x = 0; x < tw; ++x) {
        float l = lumaOf(px[x * 3], px[x * 3 + 1], px[x * 3 + 2]);
        sum += std::fabs(l - profileLuma[x]);
      }
    }
    if (sum / cells < 3.0) {
      typical[y] = true;
      ++typicalRows;
    }
  }
  if (typicalRows >= 2) profile = medianProfile(f, typical);
  return profile;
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
  const int tw = f.w, H = f.h, l = f.count();
  ColumnStats s;
  s.tw = tw;
  const int n = std::min(l, kMaxSampled);
  const int step = std::max(1, l / n);
  std::vector<int> picks;
  for (int i = 0; i < l && static_cast<int>(picks.size()) < n; i += step) picks.push_back(i);
  s.sampled = static_cast<int>(picks.size());
  s.means.assign(static_cast<size_t>(s.sampled) * tw, 0);
  s.devs.assign(static_cast<size_t>(s.sampled) * tw, 0);

  std::vector<float> sum(tw), sumSq(tw);
  for (int k = 0; k < s.sampled; ++k) {
    const auto& frame = f.frames[picks[k]];
    std::fill(sum.begin(), sum.end(), 0.0f);
    std::fill(sumSq.begin(), sumSq.end(), 0.0f);
    for (int y = 0; y < H; ++y) {
      const uint8_t* px = frame.data() + static_cast<size_t>(y) * tw * 3;
      for (int x = 0; x < tw; ++x) {
        float v = lumaOf(px[x * 3], px[x * 3 + 1], px[x * 3 + 2]);
        sum[x] += v;
        sumSq[x] += v * v;
      }
    }
    for (int x = 0; x < tw; ++x) {
      float mean = sum[x] / static_cast<float>(H);
      float meanSq = sumSq[x] / static_cast<float>(H);
      s.means[static_cast<size_t>(k) * tw + x] = mean;
      s.devs[static_cast<size_t>(k) * tw + x] =
          static_cast<float>(std::sqrt(static_cast<double>(std::max(0.0f, meanSq - mean * mean))));
    }
  }

  // Per column, the largest channel range of each frame, then its 95th percentile.
  std::vector<uint8_t> ranges(static_cast<size_t>(tw) * l);
  std::vector<uint8_t> lo(static_cast<size_t>(tw) * 3), hi(static_cast<size_t>(tw) * 3);
  for (int i = 0; i < l; ++i) {
    const uint8_t* first = f.frames[i].data();
    std::copy(first, first + tw * 3, lo.begin());
    std::copy(first, first + tw * 3, hi.begin());
    for (int y = 1; y < H; ++y) {
      const uint8_t* px = first + static_cast<size_t>(y) * tw * 3;
      for (int j = 0; j < tw * 3; ++j) {
        lo[j] = std::min(lo[j], px[j]);
        hi[j] = std::max(hi[j], px[j]);
      }
    }
    for (int x = 0; x < tw; ++x) {
      int r = 0;
      for (int c = 0; c < 3; ++c) r = std::max(r, hi[x * 3 + c] - lo[x * 3 + c]);
      ranges[static_cast<size_t>(x) * l + i] = static_cast<uint8_t>(r);
    }
  }
  s.activity.resize(tw);
  const size_t at = static_cast<size_t>(std::floor((l - 1) * 0.95));
  for (int x = 0; x < tw; ++x) {
    auto first = ranges.begin() + static_cast<ptrdiff_t>(x) * l;
    std::nth_element(first, first + static_cast<ptrdiff_t>(at), first + l);
    s.activity[x] = first[static_cast<ptrdiff_t>(at)];
  }
  return s;
}

Result<PeriodSearch> findPeriod(const ColumnStats& s, int H, std::FILE* debug) {
  const int tw = s.tw;
  const int shortest = std::max(3 * H, tw / 40);
  const int longest = (2 * tw) / 3;
  if (shortest >= longest) return fail("this video is too narrow to extend smartly");

  std::vector<double> errs(longest - shortest + 1);
  for (int P = shortest; P <= longest; ++P) {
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
    errs[P - shortest] = count > 0 ? sum / static_cast<double>(count) : 0;
  }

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
    return fail("this video's artwork doesn't repeat across its width, so it can't be extended smartly");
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
  if (from > to) return fail("couldn't find a clean place to repeat the artwork");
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
  if (match <= cut) return fail("couldn't find a clean place to repeat the artwork");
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
  Analysis a;
  a.tw = f.w;
  a.H = out.h;
  a.OW = out.w;
  std::vector<float> profile = backgroundProfile(f);
  a.smoothed = smoothProfile(profile, a.tw, profileRadius(a.tw));
  a.gradient = isGradient(profile, a.smoothed, a.tw);

  ColumnStats stats = columnStats(f);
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

std::vector<std::string> planFrameArgs(const std::string& path, int tw, int H) {
  return {"-hide_banner",
          "-nostdin",
          "-v",
          "error",
          "-i",
          path,
          "-t",
          "60",
          "-vf",
          fmt::format("fps=4,scale={}:{}:flags=bicubic+{},format=rgb24", tw, H,
                      "accurate_rnd+full_chroma_int+full_chroma_inp"),
          "-f",
          "rawvideo",
          "pipe:1"};
}

Result<FrameSet> readPlanFrames(const std::string& ffmpeg, const std::string& path, int tw, int H) {
  // Error output is not wanted here; an unpiped stderr goes to /dev/null.
  auto child = Child::start(ffmpeg, planFrameArgs(path, tw, H), {.pipeStdout = true});
  if (!child) return std::unexpected(child.error());

  FrameSet f;
  f.w = tw;
  f.h = H;
  std::vector<uint8_t> frame(f.frameBytes());
  while (f.count() < kMaxFrames) {
    auto n = readFull(child->stdoutFd(), {reinterpret_cast<char*>(frame.data()), frame.size()});
    if (!n || *n < frame.size()) break;
    f.frames.push_back(frame);
  }
  // Let ffmpeg finish the rest of its 60 seconds into a small buffer rather
  // than kill it, so it ends normally.
  std::array<char, 65536> sink;
  for (;;) {
    auto n = readFull(child->stdoutFd(), sink);
    if (!n || *n < sink.size()) break;
  }
  child->closeStdout();
  child->wait();
  if (f.count() == 0) return fail("couldn't read the video");
  return f;
}

Result<SmartPlan> PlanSmart(const std::string& ffmpeg, const VideoInfo& src, Size out) {
  const int tw = TileWidth(src.width, src.height, out.h);
  auto frames = readPlanFrames(ffmpeg, src.path, tw, out.h);
  if (!frames) return std::unexpected(frames.error());
  const char* dbg = std::getenv("VISTROPE_DEBUG");
  auto a = analyseFrames(*frames, out, dbg && *dbg ? stderr : nullptr);
  if (!a) return std::unexpected(a.error());
  return arrange(*a);
}

}  // namespace gb::smart
