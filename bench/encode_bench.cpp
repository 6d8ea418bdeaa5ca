// Runs one job-like encode through Encode, so that its wall time can be set
// against the same ffmpeg command run directly (bench/encode_overhead.sh).
//
//   bench_encode_bench info SOURCE               prints "W H FPS DURATION AUDIO MONO" of SOURCE
//   bench_encode_bench args SOURCE OUT W H FPS DURATION AUDIO MONO
//                                                prints Encode's ffmpeg arguments, one a line
//   bench_encode_bench encode SOURCE OUT W H FPS DURATION AUDIO MONO
//                                                runs Encode, then prints this process's peak
//                                                resident memory and its own CPU time, ffmpeg's
//                                                not counted ("peak_rss_kib N self_cpu_s S")
//
// The output is a 13408 x 80 MP4 of whole tiles at 25 fps, `GB_BENCH_SECONDS`
// long (default 3), without timecode. The source's facts are passed in so
// that the timed run does no probe of its own.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "encode_support.h"
#include "output/encode.h"
#include "process/child.h"

namespace {

using namespace gb;

Options benchOptions() {
  Options o;
  o.Fit = gb::FitMode::Center;
  o.Format = gb::FileFormat::MP4;
  o.FPS = 25;
  const char* secs = std::getenv("GB_BENCH_SECONDS");
  o.Duration = secs && *secs ? std::atof(secs) : 3;
  o.BitrateMbps = 10;
  o.Background = "#000000";
  return o;
}

constexpr Size kRibbon{13408, 80};

int usage() {
  std::fprintf(stderr,
               "usage: bench_encode_bench info SOURCE\n"
               "       bench_encode_bench args|encode SOURCE OUT W H FPS DURATION AUDIO MONO\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "info") return bench::printInfo(a[1]);
  if (a.size() != 9 || (a[0] != "args" && a[0] != "encode")) return usage();

  const VideoInfo src = bench::sourceFromArgs(a);
  const Options o = benchOptions();
  const Outputs files{a[2], ""};

  if (a[0] == "args") {
    // The same sound setup Encode makes; without timecode it writes no file.
    auto audio = prepareAudio(src, 1, effectiveFPS(o, src.fps), o);
    if (!audio) {
      std::fprintf(stderr, "%s\n", audio.error().message.c_str());
      return 1;
    }
    for (const auto& arg : EncodeArgs(src, kRibbon, files, *audio, o)) std::printf("%s\n", arg.c_str());
    return 0;
  }

  auto st = Encode({}, bench::ffmpegPath(), src, kRibbon, nullptr, o, files);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                     static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  std::printf("peak_rss_kib %ld self_cpu_s %.3f\n", bench::peakRssKiB(), cpu);
  return 0;
}
