// The kept probes: an unchanged source is not probed again; a changed,
// replaced or missing one is.
#include "analysis/probe_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/clips.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

// The steps run in order on one source file and one cache, so each step's expectation depends on
// what the earlier steps left behind.
TEST(ProbeCache, ProbesAgainOnlyWhatChanged) {
#ifdef _WIN32
  GTEST_SKIP() << "counts runs through a shell script";
#else
  const fs::path dir = test::tempDir("probe-cache");
  // ffmpeg behind a script that counts its runs.
  const fs::path runs = dir / "runs", counting = dir / "ffmpeg";
  {
    std::ofstream f(counting);
    // The script appends one line to the runs file each time it starts and then execs the real
    // ffmpeg with the same arguments, so count() equals the number of ffmpeg starts.
    f << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexec '" << test::ffmpegPath() << "' \"$@\"\n";
  }
  // Without execute permission the cache could not run the script as ffmpeg.
  fs::permissions(counting, fs::perms::owner_all);
  auto count = [&] {
    std::ifstream f(runs);
    std::stringstream s;
    s << f.rdbuf();
    const std::string text = s.str();
    return std::count(text.begin(), text.end(), '\n');
  };
  const std::string small = test::clip(
      "probe-cache-320x80.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x80:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  const std::string wide = test::clip(
      "probe-cache-640x80.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=640x80:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  const fs::path src = dir / "source.mp4";
  fs::copy_file(small, src);

  ProbeCache cache;
  const std::string ffmpeg = counting.string();
  struct Step {
    const char* what;
    std::function<void()> before;
    bool probes;  // runs ffmpeg
    int width;    // 0: fails
  };
  // "touched" keeps the content and only moves the modification time forward by 5 s, yet it must
  // cause a new probe. After "gone", "back" must probe again rather than reuse the earlier
  // 320-wide result.
  const Step steps[] = {
      {"first ask", [] {}, true, 320},
      {"same file again", [] {}, false, 320},
      {"replaced by another video", [&] { fs::copy_file(wide, src, fs::copy_options::overwrite_existing); },
       true, 640},
      {"and again", [] {}, false, 640},
      {"touched", [&] { fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5)); }, true,
       640},
      {"gone", [&] { fs::remove(src); }, true, 0},
      {"back", [&] { fs::copy_file(small, src); }, true, 320},
  };
  for (const Step& s : steps) {
    s.before();
    auto before = count();
    auto info = cache.probe(ffmpeg, src.string());
    // The run count is checked only where the probe should succeed; for the removed file the test
    // requires only a failure, whether or not ffmpeg ran.
    if (s.width) {
      EXPECT_EQ(count() > before, s.probes) << s.what;
    }
    if (s.width) {
      ASSERT_TRUE(info) << s.what << ": " << info.error().message;
      EXPECT_EQ(info->width, s.width) << s.what;
    } else {
      EXPECT_FALSE(info) << s.what;
    }
  }
#endif
}

}  // namespace
}  // namespace gb
