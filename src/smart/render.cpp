#include "smart/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <semaphore>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/format.h"
#include "log/log.h"
#include "log/writers.h"
#include "output/encode.h"
#include "process/child.h"

namespace gb::smart {

namespace {

constexpr const char* kScaleFlags = "accurate_rnd+full_chroma_int+full_chroma_inp";
constexpr int kPipeBytes = 1 << 20;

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
void blendColumns(const SmartPlan& p, std::span<const uint8_t> srcFrame, uint8_t* out, int x0, int x1) {
  const size_t srcRow = static_cast<size_t>(p.SrcW) * 3, outRow = static_cast<size_t>(p.OutW) * 3;
  const uint8_t* src = srcFrame.data();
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

// Writes output frames to the encoder on a thread of its own, from two
// buffers taken in turn: next() gives the buffer to fill once its previous
// frame is written, send() queues it. After a failed write the remaining
// frames are dropped and failed() is true.
class FrameWriter {
 public:
  FrameWriter(int fd, size_t frameBytes) : fd_(fd) {
    for (auto& b : bufs_) b.assign(frameBytes, 0);
    thread_ = std::jthread([this] { run(); });
  }
  ~FrameWriter() { finish(); }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  std::span<uint8_t> next() {
    free_[at_].acquire();
    held_ = true;
    return bufs_[at_];
  }
  void send() {
    held_ = false;
    full_[at_].release();
    at_ ^= 1;
  }
  bool failed() const { return failed_.load(); }

  struct Outcome {
    int written;
    std::optional<Error> error;
  };
  // Waits until every queued frame is written and ends the thread.
  Outcome finish() {
    if (thread_.joinable()) {
      // The thread takes the buffers in turn, so it reaches this one's end
      // mark only after the frame queued before it.
      if (!held_) free_[at_].acquire();
      end_[at_] = true;
      full_[at_].release();
      thread_.join();
    }
    return {written_, error_};
  }

 private:
  void run() {
    for (int k = 0;; k ^= 1) {
      full_[k].acquire();
      if (end_[k]) return;
      if (!failed_.load()) {
        if (auto w = writeAll(fd_, {reinterpret_cast<const char*>(bufs_[k].data()), bufs_[k].size()}); w) {
          ++written_;
        } else {
          error_ = w.error();
          failed_.store(true);
        }
      }
      free_[k].release();
    }
  }

  int fd_;
  std::array<std::vector<uint8_t>, 2> bufs_;
  // A buffer's flags and contents pass between the threads only through
  // its two semaphores.
  std::array<std::binary_semaphore, 2> free_{std::binary_semaphore(1), std::binary_semaphore(1)};
  std::array<std::binary_semaphore, 2> full_{std::binary_semaphore(0), std::binary_semaphore(0)};
  std::array<bool, 2> end_{false, false};
  int at_ = 0;
  bool held_ = false;
  // Read by the caller only once the thread has ended.
  int written_ = 0;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

}  // namespace

void renderSmartFrame(const SmartPlan& p, std::span<const uint8_t> srcFrame, std::span<uint8_t> outFrame) {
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
      if (from < x) blendColumns<false>(p, srcFrame, out, from, x);
      const size_t bytes = static_cast<size_t>(end - x) * 3;
      const uint8_t* s = src + static_cast<size_t>(p.m0[x]) * 3;
      uint8_t* o = out + static_cast<size_t>(x) * 3;
      for (int y = 0; y < p.H; ++y, s += srcRow, o += outRow) std::memcpy(o, s, bytes);
      x = from = end;
    }
    if (from < p.OutW) blendColumns<false>(p, srcFrame, out, from, p.OutW);
    return;
  }

  blendColumns<true>(p, srcFrame, out, 0, p.OutW);
}

std::vector<std::string> smartDecodeArgs(const VideoInfo& src, const SmartPlan& plan, double fps,
                                         const Options& o) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-v", "error"};
  if (o.Duration > 0) a.insert(a.end(), {"-stream_loop", "-1"});
  a.insert(a.end(), {"-i", src.path});
  if (o.Duration > 0) a.insert(a.end(), {"-t", fmt::format("{:.3f}", o.Duration)});
  a.insert(a.end(), {"-an", "-vf",
                     fmt::format("fps={},scale={}:{}:flags=bicubic+{},format=rgb24", fmtFPS(fps), plan.SrcW,
                                 plan.H, kScaleFlags),
                     "-f", "rawvideo", "pipe:1"});
  return a;
}

std::vector<std::string> smartEncodeArgs(const SmartPlan& plan, double fps, const AudioSetup& audio,
                                         const Options& o, const Outputs& files) {
  std::vector<std::string> a = {"-hide_banner",
                                "-nostdin",
                                "-y",
                                "-v",
                                "error",
                                "-f",
                                "rawvideo",
                                "-pix_fmt",
                                "rgb24",
                                "-s",
                                fmt::format("{}x{}", plan.OutW, plan.H),
                                "-r",
                                fmtFPS(fps),
                                "-i",
                                "pipe:0"};
  a.insert(a.end(), audio.inputs.begin(), audio.inputs.end());
  if (!audio.graph.empty()) a.insert(a.end(), {"-filter_complex", audio.graph});
  size_t map = 0;
  auto nextMap = [&]() -> std::string {
    if (audio.maps.empty()) return "1:a:0";
    return audio.maps[std::min(map++, audio.maps.size() - 1)];
  };
  auto add = [&a](std::vector<std::string> more) { a.insert(a.end(), more.begin(), more.end()); };
  if (!files.H264.empty()) {
    add(outputArgs(
        "h264", files.H264, "0:v", nextMap(), fps,
        fmt::format("scale=out_color_matrix=bt601:out_range=tv:flags=bicubic+{},format=yuv420p", kScaleFlags),
        o));
  }
  if (!files.HAP.empty()) add(outputArgs("hap", files.HAP, "0:v", nextMap(), fps, "format=rgba", o));
  return a;
}

Status EncodeSmart(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src,
                   const SmartPlan& plan, const ProgressFn& progress, const Options& o,
                   const Outputs& files) {
  const int count = (files.H264.empty() ? 0 : 1) + (files.HAP.empty() ? 0 : 1);
  if (count == 0) return fail("no output file to write");
  const double fps = effectiveFPS(o, src.fps);
  auto audio = prepareAudio(src, count, fps, o);
  if (!audio) return std::unexpected(audio.error());
  // From here on the timecode file goes with `audio`, removed on every way out.
  const double expected = (o.Duration > 0 ? o.Duration : src.duration) * fps;

  const std::vector<std::string> decArgs = smartDecodeArgs(src, plan, fps, o);
  const std::vector<std::string> encArgs = smartEncodeArgs(plan, fps, *audio, o, files);
  logf("cmd", cmdLine(ffmpeg, decArgs));
  logf("cmd", cmdLine(ffmpeg, encArgs));
  logf("info", "Smart extend: reading {} × {} frames, writing {} × {}", plan.SrcW, plan.H, plan.OutW, plan.H);

  // Declared before the children so they outlive the threads that feed them.
  LineLogger encErrors("ff"), decErrors("ff");
  auto encoder = Child::start(ffmpeg, encArgs, {.pipeStdin = true, .pipeStderr = true});
  if (!encoder) return std::unexpected(encoder.error());
  encoder->drainStderr([&encErrors](std::string_view s) { encErrors.write(s); });
  auto decoder = Child::start(ffmpeg, decArgs, {.pipeStdout = true, .pipeStderr = true});
  if (!decoder) {
    encoder->closeStdin();
    encoder->wait();
    return std::unexpected(decoder.error());
  }
  decoder->drainStderr([&decErrors](std::string_view s) { decErrors.write(s); });
  // Larger pipes let the decoder run a frame ahead and the encoder take a
  // whole frame at once; where the system refuses, the default size works.
  ::fcntl(decoder->stdoutFd(), F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(encoder->stdinFd(), F_SETPIPE_SZ, kPipeBytes);
  std::stop_callback onStop(stop, [&] {
    encoder->kill();
    decoder->kill();
  });

  // The frame loop renders into one output buffer while a writer thread
  // hands the other to the encoder, so the encoder never waits for a frame
  // to be rebuilt: it is the slowest of the three and sets the pace.
  std::vector<uint8_t> in(static_cast<size_t>(plan.SrcW) * plan.H * 3);
  FrameWriter writer(encoder->stdinFd(), static_cast<size_t>(plan.OutW) * plan.H * 3);
  int frames = 0;
  const auto started = std::chrono::steady_clock::now();
  auto lastLine = started;
  for (;;) {
    auto n = readFull(decoder->stdoutFd(), {reinterpret_cast<char*>(in.data()), in.size()});
    if (!n || *n < in.size()) break;
    std::span<uint8_t> out = writer.next();
    if (writer.failed()) break;
    renderSmartFrame(plan, in, out);
    writer.send();
    ++frames;
    if (expected > 0 && frames % 10 == 0 && progress) progress(std::min(0.99, frames / expected));
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLine > std::chrono::seconds(2)) {
      const double secs = std::chrono::duration<double>(now - started).count();
      logf("ff", "frame={} of {:.0f} fps={:.1f}", frames, expected, frames / secs);
      lastLine = now;
    }
  }
  const auto [written, writeErr] = writer.finish();

  encoder->closeStdin();
  std::array<char, 65536> sink;
  for (;;) {
    auto n = readFull(decoder->stdoutFd(), sink);
    if (!n || *n < sink.size()) break;
  }
  decoder->closeStdout();
  const int decStatus = decoder->wait();
  const int encStatus = encoder->wait();
  audio->cleanup();

  if (stop.stop_requested()) return fail("cancelled");
  if (encStatus != 0) return fail("encoding failed: {}", errorTail(encErrors.text()));
  if (decStatus != 0) return fail("decoding failed: {}", errorTail(decErrors.text()));
  // The encoder ended cleanly, so its files are complete: a frame it no
  // longer took (its outputs reached their length first, as "-shortest"
  // does when the sound ends before the picture) is no failure.
  if (writeErr && written == 0) return std::unexpected(*writeErr);
  if (written == 0) return fail("no frames were decoded");
  if (progress) progress(1);
  return {};
}

}  // namespace gb::smart
