// The delivery check's cost beside the encode it checks: encodes a 13408 x 80
// MP4 at 50 fps with timecode (whole tiles, from a 1920 x 1080 clip with
// sound), then checks it, and prints both wall times and their ratio.
//
//   bench_check_bench [SOURCE]
//
// Without SOURCE a 1920 x 1080 25 fps clip with sound is made first, as long
// as the output. `GB_BENCH_SECONDS` sets the output's length (default 30).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analysis/probe.h"
#include "check/check.h"
#include "encode_support.h"
#include "output/encode.h"
#include "process/child.h"

namespace {

using namespace gb;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const char* secs = std::getenv("GB_BENCH_SECONDS");
  double length = secs && *secs ? std::atof(secs) : 30;
  std::string ffmpeg = bench::ffmpegPath();
  std::string dir = (std::filesystem::temp_directory_path() / "gb-check-bench").string();
  std::filesystem::create_directories(dir);
  std::string source = argc > 1 ? argv[1] : dir + "/source.mp4";
  if (argc <= 1) {
    std::string d = std::to_string(length + 1);
    auto made = runCapture(ffmpeg, {"-hide_banner", "-nostdin", "-y",
                                    "-v",           "error",    "-f",
                                    "lavfi",        "-i",       "testsrc2=s=1920x1080:r=25:d=" + d,
                                    "-f",           "lavfi",    "-i",
                                    "sine=d=" + d,  "-ac",      "2",
                                    "-c:v",         "libx264",  "-preset",
                                    "ultrafast",    "-c:a",     "aac",
                                    source});
    if (!made || made->status != 0) {
      std::fprintf(stderr, "can't make the source\n");
      return 1;
    }
  }
  auto src = Probe(ffmpeg, source);
  if (!src) {
    std::fprintf(stderr, "%s\n", src.error().message.c_str());
    return 1;
  }
  Options o;
  o.Fit = gb::FitMode::Center;
  o.Format = gb::FileFormat::MP4;
  o.FPS = 50;
  o.Duration = length;
  o.BitrateMbps = 10;
  o.TC = true;
  o.TCStart = "10:00:00:00";
  Size size{13408, 80};
  Outputs files{dir + "/ribbon_13408x80_TC.mp4", ""};

  auto t0 = Clock::now();
  auto st = Encode({}, ffmpeg, *src, size, nullptr, o, files);
  double encode = since(t0);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  t0 = Clock::now();
  auto c = check::checkFile(ffmpeg, ffmpeg, files.H264, check::expectRendered(files.H264, size, o, *src));
  double checking = since(t0);
  std::printf("%s\n", check::reportLine(*c).c_str());
  std::printf("encode_s %.2f check_s %.2f ratio %.3f\n", encode, checking, checking / encode);
  return c->passed ? 0 : 1;
}
