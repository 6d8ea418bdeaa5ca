#include "smart/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "log/format.h"
#include "log/log.h"
#include "output/encode.h"
#include "output/loop.h"
#include "process/ffmpeg_run.h"
#include "process/watchdog.h"
#include "smart/blend.h"
#include "util/io.h"
#include "util/semaphore.h"

namespace gb::smart {

namespace {

constexpr const char* kScaleFlags = "accurate_rnd+full_chroma_int+full_chroma_inp";
constexpr int kPipeBytes = 1 << 20;

// Writes output frames to the encoder on a thread of its own, from two
// buffers taken in turn: next() gives the buffer to fill once its previous
// frame is written, send() queues it. After a failed write the remaining
// frames are dropped, failed() is true and `onFail` has been called (from
// the writer's thread).
class FrameWriter {
 public:
  FrameWriter(FFmpegRun& encoder, size_t frameBytes, std::function<void()> onFail)
      : encoder_(encoder), onFail_(std::move(onFail)) {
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
        if (auto w = encoder_.writeFrame(bufs_[k]); w) {
          ++written_;
        } else {
          error_ = w.error();
          failed_.store(true);
          onFail_();
        }
      }
      free_[k].release();
    }
  }

  FFmpegRun& encoder_;
  std::function<void()> onFail_;
  std::array<std::vector<uint8_t>, 2> bufs_;
  // A buffer's flags and contents pass between the threads only through
  // its two semaphores.
  std::array<Semaphore, 2> free_{Semaphore(1), Semaphore(1)};
  std::array<Semaphore, 2> full_{Semaphore(0), Semaphore(0)};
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
  auto prep = prepareEncode(
      stop, ffmpeg, src, opt, files,
      [&plan](const Options&) {
        return LoopShape{fmt::format("scale={}:{}:flags=bicubic+{}", plan.SrcW, plan.H, kScaleFlags),
                         plan.SrcW, plan.H, "rgb24"};
      },
      progress);
  if (!prep) return std::unexpected(prep.error());
  const Options& o = prep->o;
  const double fps = prep->fps, share = prep->share;
  const double expected = (o.Duration > 0 ? o.Duration : src.duration) * fps;

  const std::vector<std::string> decArgs = smartDecodeArgs(src, plan, fps, o, prep->pictureInput());
  const std::vector<std::string> encArgs = smartEncodeArgs(plan, fps, prep->audio, o, files);
  logf("cmd", cmdLine(ffmpeg, decArgs));
  logf("cmd", cmdLine(ffmpeg, encArgs));
  logf("info", "Smart extend: reading {} × {} frames, writing {} × {}", plan.SrcW, plan.H, plan.OutW, plan.H);

  // A frame that neither comes from the decoder nor goes to the encoder for
  // this long ends both. Larger pipes let the decoder run a frame ahead and
  // the encoder take a whole frame at once.
  const RunSetup setup{.logErrors = true,
                       .pipeBytes = kPipeBytes,
                       .stallAfter = stallLimit(static_cast<int64_t>(plan.OutW) * plan.H),
                       .watchActivity = false};
  RunSetup encSetup = setup;
  encSetup.feed = true;
  auto encoder = FFmpegRun::start(stop, ffmpeg, encArgs, encSetup);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = FFmpegRun::start(stop, ffmpeg, decArgs, setup);
  if (!decoder) return std::unexpected(decoder.error());

  // The frame loop renders into one output buffer while a writer thread
  // hands the other to the encoder, so the encoder never waits for a frame
  // to be rebuilt: it is the slowest of the three and sets the pace.
  std::vector<uint8_t> in(static_cast<size_t>(plan.SrcW) * plan.H * 3);
  // An encoder that takes no more frames has ended or failed: the decoder
  // is stopped at once rather than decode the rest for nothing.
  FrameWriter writer(*encoder, static_cast<size_t>(plan.OutW) * plan.H * 3, [&decoder] { decoder->kill(); });
  int frames = 0;
  const auto started = std::chrono::steady_clock::now();
  auto lastLine = started;
  while (decoder->readFrame(in)) {
    std::span<uint8_t> out = writer.next();
    if (writer.failed()) break;
    renderSmartFrame(plan, in, out);
    writer.send();
    ++frames;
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

  const RunEnd& dec = decoder->finish();
  // The decoder is stopped here only once the encoder takes no more frames.
  const bool decoderFailed = !dec.ok() && !(writeErr && dec.signal != 0);
  // Without the rest of the picture the encoder's files are lost anyway:
  // it is stopped rather than left to write the sound to its full length.
  if (decoderFailed) encoder->kill();
  const RunEnd& enc = encoder->finish();
  prep->audio.cleanup();

  if (stop.stop_requested()) return failCancelled();
  if (enc.stalled || dec.stalled)
    return fail(ErrorKind::TimedOut, stalledMessage(setup.stallAfter, frames / fps, expected / fps));
  if (decoderFailed) return decoder->status("decoding failed");
  if (!enc.ok()) return encoder->status("encoding failed");
  // The encoder ended cleanly, so its files are complete: a frame it no
  // longer took (its outputs reached their length first, as "-shortest"
  // does when the sound ends before the picture) is no failure.
  if (writeErr && written == 0) return std::unexpected(*writeErr);
  if (written == 0) return fail(ErrorKind::FfmpegFailed, "no frames were decoded");
  if (progress) progress(1);
  return {};
}

}  // namespace gb::smart
