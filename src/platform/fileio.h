// The few file-system calls whose form differs between Linux and Windows.
// Everything else goes through util/io.h, which builds on these.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

namespace gb::platform {

// Descriptors opened by us are never inherited by children and never
// translate line ends.
#ifdef _WIN32
inline constexpr int kOpenPrivate = O_BINARY | O_NOINHERIT;
// Windows creates no link through an exclusive create.
inline constexpr int kOpenNoFollow = 0;
#else
inline constexpr int kOpenPrivate = O_CLOEXEC;
inline constexpr int kOpenNoFollow = O_NOFOLLOW;
#endif

// open(2) with kOpenPrivate added; -1 with errno set on failure.
inline int openFd(const std::filesystem::path& path, int flags, unsigned mode) {
#ifdef _WIN32
  int fd = -1;
  // Windows keeps only the owner's write bit; everyone may read.
  int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  errno = ::_wsopen_s(&fd, path.c_str(), flags | kOpenPrivate, _SH_DENYNO, pmode);
  return errno == 0 ? fd : -1;
#else
  return ::open(path.c_str(), flags | kOpenPrivate, static_cast<mode_t>(mode));
#endif
}

inline ssize_t readFd(int fd, void* buf, size_t n) {
#ifdef _WIN32
  return ::_read(fd, buf, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
#else
  return ::read(fd, buf, n);
#endif
}

inline ssize_t writeFd(int fd, const void* buf, size_t n) {
#ifdef _WIN32
  return ::_write(fd, buf, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
#else
  return ::write(fd, buf, n);
#endif
}

inline int closeFd(int fd) {
#ifdef _WIN32
  return ::_close(fd);
#else
  return ::close(fd);
#endif
}

// Flushes the file's data to the disk.
inline int syncFd(int fd) {
#ifdef _WIN32
  return ::_commit(fd);
#else
  return ::fsync(fd);
#endif
}

// mkdir(2); Windows has no permission bits for folders.
inline int makeDir(const std::filesystem::path& dir, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  return ::_wmkdir(dir.c_str());
#else
  return ::mkdir(dir.c_str(), static_cast<mode_t>(mode));
#endif
}

}  // namespace gb::platform
