/*
 * Implements the descriptor kit: UTF-8 path conversion, the owning Fd, open, read, write and sync
 * wrappers that retry on EINTR and report errno through opFail, and temporary files and folders
 * that remove themselves. makeTempFile and makeTempDir share freshTempName, which draws random
 * numbered names in the system temporary folder and lets a creation callback say whether a name
 * was taken. Failures read "<op> <what>: <text>", with ENOENT mapped to NotFound and every other
 * errno to Io.
 */
#include "util/io.h"

#include <cerrno>
#include <random>

#include "platform/fileio.h"
#include "util/files.h"

namespace gb {

namespace fs = std::filesystem;

namespace {

// "<op> <what>: <errno text>"; a missing file is told apart from other
// failures of the system call.
std::unexpected<Error> opFail(std::string_view op, std::string_view what, int err) {
  // An empty `what` gives "write: <text>" rather than leaving a dangling space.
  return failBecause(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                     what.empty() ? std::string(op) : fmt::format("{} {}", op, what), errnoText(err));
}

// Tries names "<stem><number><ext>" in the temporary folder until `make`
// creates one (returns 0) or fails for another reason than a taken name
// (returns that errno).
Result<fs::path> freshTempName(std::string_view stem, std::string_view ext, auto make) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return failBecause(ErrorKind::Io, "can't find the temporary folder", ec.message());
  // Used only in messages, e.g. "/tmp/clip*.mp4" for stem "clip" and extension ".mp4".
  const std::string pattern = utf8Path(dir / pathFromUtf8(fmt::format("{}*{}", stem, ext)));
  std::random_device seed;
  std::mt19937 gen(seed());
  // Each try uses a fresh 32-bit random number; only EEXIST leads to another try, up to 10000 of
  // them.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path p = dir / pathFromUtf8(fmt::format("{}{}{}", stem, gen(), ext));
    int err = make(p);
    if (err == 0) return p;
    if (err != EEXIST) return opFail("open", pattern, err);
  }
  return opFail("open", pattern, EEXIST);
}

}  // namespace

fs::path pathFromUtf8(std::string_view text) {
  // The bytes are taken as char8_t, so the path decodes them as UTF-8 whatever the system's narrow
  // code page is.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8Path(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

void Fd::reset() {
  // Close errors are ignored here; fd_ ends at -1 either way.
  if (fd_ >= 0) platform::closeFd(fd_);
  fd_ = -1;
}

Status Fd::close(std::string_view what) {
  // fd_ is cleared before closing, so even a failed close leaves the object owning nothing, and a
  // second close returns success.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && platform::closeFd(fd) != 0) return opFail("close", what, errno);
  return {};
}

Result<Fd> openFile(const fs::path& path, int flags, unsigned mode) {
  int fd = platform::openFd(path, flags, mode);
  // errno is read right after the failed open, before anything else can change it.
  if (fd < 0) return opFail("open", utf8Path(path), errno);
  return Fd(fd);
}

Status writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked; the loop drops what was written and sends the rest.
    ssize_t n = platform::writeFd(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return opFail("write", what, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> readFull(int fd, std::span<char> buf, std::string_view what) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = platform::readFd(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opFail("read", what, errno);
    }
    // End of file: returns the partial count, which tells the caller that no more is coming.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<std::string> readAll(int fd, std::string_view what) {
  std::string out;
  // 64 KiB on the stack; the result grows by each read's count until a read returns 0.
  char buf[65536];
  for (;;) {
    ssize_t n = platform::readFd(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opFail("read", what, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status syncFile(int fd, std::string_view what) {
  if (platform::syncFd(fd) != 0) return opFail("sync", what, errno);
  return {};
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object owns is deleted before it takes over the other's; the self-assignment
    // check keeps it from deleting its own file.
    remove();
    path_ = std::move(other.path_);
    // Cleared so the moved-from object's destructor removes nothing.
    other.path_.clear();
  }
  return *this;
}

void TempFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Errors are ignored, so a file already gone is no failure.
  fs::remove(pathFromUtf8(path_), ignored);
  path_.clear();
}

Result<TempFile> makeTempFile(std::string_view stem, std::string_view ext) {
  auto p = freshTempName(stem, ext, [](const fs::path& p) {
    // O_EXCL with mode 0600 makes a taken name fail with EEXIST so another number is tried; the
    // descriptor is closed at once and only the path is kept.
    int fd = platform::openFd(p, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno;
    platform::closeFd(fd);
    return 0;
  });
  if (!p) return std::unexpected(p.error());
  return TempFile(utf8Path(*p));
}

TempDir::~TempDir() {
  if (dir_.empty()) return;
  std::error_code ignored;
  // Removes the folder with everything in it, ignoring errors; a moved-from TempDir has an empty
  // path and removes nothing.
  fs::remove_all(dir_, ignored);
}

Result<TempDir> makeTempDir(std::string_view stem) {
  auto p =
      freshTempName(stem, "", [](const fs::path& p) { return platform::makeDir(p, 0700) == 0 ? 0 : errno; });
  if (!p) return std::unexpected(p.error());
  return TempDir(*p);
}

}  // namespace gb
