// What the encode benchmarks (encode_bench, smart_encode_bench) share: the
// "info" line their scripts read back, the source they are handed on the
// command line, and the process's peak memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "process/child.h"

namespace gb::bench {

inline std::string ffmpegPath() {
  std::string p = findOnPath("ffmpeg");
  return p.empty() ? "ffmpeg" : p;
}

// Prints "W H FPS DURATION AUDIO MONO" of `path`; the exit status.
inline int printInfo(const std::string& path) {
  auto info = Probe(ffmpegPath(), path);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message.c_str());
    return 1;
  }
  std::printf("%d %d %.17g %.17g %d %d\n", info->width, info->height, info->fps, info->duration,
              info->hasAudio ? 1 : 0, info->mono ? 1 : 0);
  return 0;
}

// The source of "MODE SOURCE OUT W H FPS DURATION AUDIO MONO", as printInfo
// wrote its figures.
inline VideoInfo sourceFromArgs(const std::vector<std::string>& a) {
  VideoInfo src;
  src.path = a[1];
  src.width = std::atoi(a[3].c_str());
  src.height = std::atoi(a[4].c_str());
  src.fps = std::atof(a[5].c_str());
  src.duration = std::atof(a[6].c_str());
  src.hasAudio = a[7] == "1";
  src.mono = a[8] == "1";
  return src;
}

inline long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace gb::bench
