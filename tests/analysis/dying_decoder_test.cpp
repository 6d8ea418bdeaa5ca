// A decoder that dies part-way (a damaged file, a crash) has delivered
// frames that are not the whole video: every reader of analysis frames must
// report ffmpeg's failure with its cause instead of a result computed from
// what arrived. The real ffmpeg can't be made to die on demand, so the
// scripted stand-in delivers some frames and then exits 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "analysis/background.h"
#include "analysis/detect.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "common/env.h"
#include "smart/plan.h"

namespace gb {
namespace {

constexpr const char* kCause = "Invalid data found when processing input";

// The reader's error, or nothing when it gave a result.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

struct ReaderCase {
  const char* name;
  std::function<std::optional<Error>(const std::string& ffmpeg, const VideoInfo&)> read;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

const ReaderCase kReaders[] = {
    {"background", [](auto& ff, auto& info) { return errorOf(DetectBackground(ff, info)); }},
    {"scroll", [](auto& ff, auto& info) { return errorOf(DetectScroll(ff, info)); }},
    {"detect_background", [](auto& ff, auto& info) { return errorOf(DetectBoth(ff, info).background); }},
    {"detect_scroll", [](auto& ff, auto& info) { return errorOf(DetectBoth(ff, info).scroll); }},
    {"smart_plan", [](auto& ff, auto& info) { return errorOf(smart::ReadPlanFrames(ff, info, 32)); }},
};

class DyingDecoder : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(DyingDecoder, FailsWithFfmpegsCause) {
  const std::string standIn =
      (std::filesystem::path(GB_BINARY).parent_path() / "tests" / "scripted_ffmpeg").string();
  // Several whole frames for every reader (the largest frame, the plan's
  // 320 × 32 RGB, is 30 KiB) before the stand-in dies.
  test::ScopedEnv env("SCRIPTED_FFMPEG_DIE_AFTER", std::to_string(256 * 1024));
  VideoInfo info;
  info.path = "/clips/damaged.mp4";  // never opened: the stand-in reads nothing
  info.name = "damaged.mp4";
  info.width = 640;
  info.height = 64;
  info.fps = 25;
  info.duration = 10;

  std::optional<Error> e = GetParam().read(standIn, info);
  ASSERT_TRUE(e) << "a result from the frames of a decoder that died";
  EXPECT_EQ(e->kind, ErrorKind::FfmpegFailed) << e->message;
  EXPECT_NE(e->message.find(kCause), std::string::npos) << e->message;
  EXPECT_NE(e->cause.find(kCause), std::string::npos) << e->cause;
}

INSTANTIATE_TEST_SUITE_P(Readers, DyingDecoder, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gb
