// The small file I/O kit every module uses: an owned descriptor, one open
// that keeps descriptors private to this process, whole reads and writes
// that survive interrupted and partial calls, and temporary files that
// remove themselves.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace gb {

// Paths cross module boundaries as UTF-8 text; these turn them into paths
// and back without the system's narrow code page getting in the way.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8Path(const std::filesystem::path& path);

// A file descriptor owned by this object and closed with it. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes it, ignoring errors (a file only read, or one being abandoned).
  void reset();
  // Closes it and reports a failed close, which for a written file can be
  // the write-back error: "close <what>: <reason>".
  Status close(std::string_view what = {});

 private:
  int fd_ = -1;
};

// Opens `path` with the open(2) `flags` (O_RDONLY, O_WRONLY | O_CREAT, …),
// never inherited by child processes and in binary mode. Fails with
// "open <path>: <reason>".
Result<Fd> openFile(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Writes all of `data`; fails with "write <what>: <reason>" ("write:
// <reason>" without `what`), e.g. on a closed pipe or a full disk.
Status writeAll(int fd, std::string_view data, std::string_view what = {});

// Reads until `buf` is full or end of file; returns the bytes read (less
// than the size only at the end), or "read <what>: <reason>".
Result<size_t> readFull(int fd, std::span<char> buf, std::string_view what = {});

// Reads to the end of file; fails with "read <what>: <reason>".
Result<std::string> readAll(int fd, std::string_view what = {});

// Flushes the file's data to the disk: "sync <what>: <reason>".
Status syncFile(int fd, std::string_view what);

// A temporary file that is removed when its owner goes, so no early return
// can leave it behind. Move-only; a moved-from or empty TempFile owns nothing.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  // Empty when no file is owned.
  const std::string& path() const { return path_; }

  // Removes the file now (a missing file is ignored) and owns nothing after.
  void remove();

 private:
  std::string path_;
};

// Creates a new, empty file "<stem><number><ext>" in the temporary folder
// (readable by this user only) and owns it.
Result<TempFile> makeTempFile(std::string_view stem, std::string_view ext);

// A new folder "<stem><number>" in the temporary folder, private to this
// user, removed with everything in it when its owner goes.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  TempDir(TempDir&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};
Result<TempDir> makeTempDir(std::string_view stem);

}  // namespace gb
