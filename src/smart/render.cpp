#include "smart/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <semaphore>
#include <thread>

#include "log/format.h"
#include "log/log.h"
#include "log/writers.h"
#include "output/encode.h"
#include "output/loop.h"
#include "process/child.h"
#include "process/watchdog.h"
#include "smart/blend.h"
#include "util/files.h"

namespace gb::smart {

namespace {

constexpr const char* kScaleFlags = "accurate_rnd+full_chroma_int+full_chroma_inp";
constexpr int kPipeBytes = 1 << 20;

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
  blend::renderWith(blend::best(), p, srcFrame, outFrame);
}

std::vector<std::string> smartDecodeArgs(const VideoInfo& src, const SmartPlan& plan, double fps,
                                         const Options& o, const std::vector<std::string>& pictureInput) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-v", "error"};
  if (!pictureInput.empty()) {
    a.insert(a.end(), pictureInput.begin(), pictureInput.end());
  } else {
    if (o.Duration > 0) a.insert(a.end(), {"-stream_loop", "-1"});
    a.insert(a.end(), {"-i", src.path});
  }
  if (o.Duration > 0) a.insert(a.end(), {"-t", fmt::format("{:.3f}", o.Duration)});
  a.insert(a.end(), {"-an", "-vf",
                     fmt::format("{}fps={},scale={}:{}:flags=bicubic+{},format=rgb24",
                                 pictureInput.empty() ? restampStep(src) : "", fmtFPS(fps), plan.SrcW, plan.H,
                                 kScaleFlags),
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
                   const SmartPlan& plan, const ProgressFn& progress, const Options& opt,
                   const Outputs& files) {
  const int count = (files.H264.empty() ? 0 : 1) + (files.HAP.empty() ? 0 : 1);
  if (count == 0) return fail("no output file to write");
  const Options o = renderOptions(src, opt);
  for (const std::string* f : {&files.H264, &files.HAP})
    if (auto st = f->empty() ? Status{} : createFresh(*f); !st) return st;
  const double fps = effectiveFPS(o, src.fps);

  std::optional<LoopedSource> loop;
  if (needsLoop(src, o)) {
    const LoopShape shape{fmt::format("scale={}:{}:flags=bicubic+{}", plan.SrcW, plan.H, kScaleFlags),
                          plan.SrcW, plan.H, "rgb24"};
    auto made = newLoop(src, fps, shape);
    if (!made) return std::unexpected(made.error());
    loop = std::move(*made);
  }
  auto audio = prepareAudio(src, count, fps, o, loop ? loop->soundInput() : std::vector<std::string>());
  if (!audio) return std::unexpected(audio.error());
  // From here on the loop's and the timecode's files go with `loop` and
  // `audio`, removed on every way out.
  const double share = loop ? loopShare(src, o) : 0;  // of the progress, for making the loop
  if (loop) {
    Status filled = fillLoop(stop, ffmpeg, src, *loop, [&](double x) {
      if (progress) progress(x * share);
    });
    if (!filled) return filled;
  }
  const double expected = (o.Duration > 0 ? o.Duration : src.duration) * fps;

  const std::vector<std::string> decArgs =
      smartDecodeArgs(src, plan, fps, o, loop ? loop->pictureInput() : std::vector<std::string>());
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
  growPipe(decoder->stdoutFd(), kPipeBytes);
  growPipe(encoder->stdinFd(), kPipeBytes);
  std::stop_callback onStop(stop, [&] {
    encoder->kill();
    decoder->kill();
  });
  // A frame that neither comes from the decoder nor goes to the encoder for
  // this long ends both.
  Watchdog watchdog(stallLimit(static_cast<int64_t>(plan.OutW) * plan.H), [&] {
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
    watchdog.alive();
    if (expected > 0 && frames % 10 == 0 && progress)
      progress(share + std::min(0.99, frames / expected) * (1 - share));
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
  if (watchdog.fired()) return fail("{}", stalledMessage(watchdog.limit(), frames / fps, expected / fps));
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
