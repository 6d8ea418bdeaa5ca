#include "app/ffmpeg_search.h"

#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"
#include "process/child.h"
#include "util/io.h"

namespace gb {

namespace fs = std::filesystem;

namespace {

// Only a regular file counts: a folder named "ffmpeg" beside the executable
// (the bundle's own sub-folder, say) is not a program, nor on POSIX a file
// that no one may run, which would only fail later at every start.
bool isProgram(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
#ifdef _WIN32
  return true;
#else
  constexpr fs::perms anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (st.permissions() & anyExec) != fs::perms::none;
#endif
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> bundledFFmpeg() {
  auto exe = platform::executable();
  if (!exe) return std::unexpected(exe.error());
  return bundledFFmpegIn(exe->parent_path());
}

Result<std::string> bundledFFmpegIn(const fs::path& dir) {
  for (const fs::path& cand : {dir / "ffmpeg" / platform::ffmpegName(), dir / platform::ffmpegName()}) {
    if (isProgram(cand)) return utf8Path(cand);
  }
  return fail(ErrorKind::NotFound, "bundled ffmpeg not found");
}

std::string hapFFmpeg(const std::string& ffmpeg) {
  fs::path dir = pathFromUtf8(ffmpeg).parent_path();
  if (dir.empty()) dir = ".";
  fs::path cand = dir / platform::ffmpegHapName();
  return isProgram(cand) ? utf8Path(cand) : ffmpeg;
}

Result<FFmpegPaths> findFFmpeg() {
  FFmpegPaths p;
  // The variable wins outright: a machine with no ffmpeg of its own must
  // still start with the one it names.
  if (std::string env = envOr("VISTROPE_FFMPEG"); !env.empty()) {
    p.ffmpeg = env;
  } else if (auto bundled = bundledFFmpeg()) {
    p.ffmpeg = *bundled;
  } else {
    p.ffmpeg = findOnPath(platform::ffmpegName());
    if (p.ffmpeg.empty()) return fail(ErrorKind::NotFound, "ffmpeg not found: {}", bundled.error().message);
  }
  std::string hapEnv = envOr("VISTROPE_FFMPEG_HAP");
  p.hap = hapEnv.empty() ? hapFFmpeg(p.ffmpeg) : hapEnv;
  return p;
}

}  // namespace gb
