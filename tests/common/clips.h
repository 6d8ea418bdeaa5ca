// Test media: small clips made with the real ffmpeg at test time and cached
// in the build folder, so the repository holds no binary media.
#pragma once

#include <string>
#include <vector>

namespace gb::test {

// The ffmpeg used by tests: $VISTROPE_FFMPEG or "ffmpeg" from PATH.
std::string ffmpegPath();

// The ffprobe used by tests to read made files: $GB_TEST_FFPROBE (the
// Windows build's own, under wine) or "ffprobe" from PATH.
std::string ffprobePath();

// Makes (once) a clip named `name` in the cache folder by running ffmpeg
// with `args` followed by the output path; returns the output path.
// Aborts the test run when ffmpeg fails, since every later check would be moot.
std::string clip(const std::string& name, const std::vector<std::string>& args);

// A fresh empty folder under the build tree for one test.
std::string tempDir(const std::string& name);

}  // namespace gb::test
