#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.h"

namespace gb {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Messages are lower-case sentences.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Status checkSourceFile(const std::string& path, std::string_view missing) {
  constexpr const char* kNotAFile = "can't find that file";
  if (!path.starts_with('/')) return fail(kNotAFile);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("{}", errno == ENOENT ? missing : kNotAFile);
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  return {};
}

Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return fail("mkdir {}: {}", partial.string(), errnoText(errno));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail("mkdir {}: not a directory", dir.string());
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path.string(), errnoText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("read {}: {}", path.string(), errnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> openFresh(const std::filesystem::path& path, unsigned mode) {
  // Another entry may appear between the removal and the create: then the
  // create fails with EEXIST and the removal is tried again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return fail("open {}: is a directory", path.string());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail("remove {}: {}", path.string(), errnoText(errno));
    }
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail("open {}: {}", path.string(), errnoText(errno));
  }
  return fail("open {}: the name keeps being taken by another program", path.string());
}

Status createFresh(const std::filesystem::path& path) {
  auto fd = openFresh(path);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto fresh = openFresh(tmp, 0644);
  if (!fresh) return std::unexpected(fresh.error());
  int fd = *fresh;
  auto bail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("{} {}: {}", op, tmp.string(), errnoText(err));
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return bail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("close {}: {}", tmp.string(), errnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename {}: {}", tmp.string(), errnoText(err));
  }
  return {};
}

Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst, CopyOptions opt) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open {}: {}", src.string(), errnoText(errno));
  // Opening the destination truncates it, which would destroy the source
  // when both name the same file.
  struct stat a, b;
  if (::fstat(in, &a) == 0 && ::lstat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    ::close(in);
    return fail("copy {}: source and destination are the same file", dst.string());
  }
  auto fresh = openFresh(dst, opt.mode);
  if (!fresh) {
    ::close(in);
    return std::unexpected(fresh.error());
  }
  int out = *fresh;
  auto bail = [&](std::string_view op, const std::filesystem::path& p) {
    int err = errno;
    ::close(out);
    ::close(in);
    return fail("{} {}: {}", op, p.string(), errnoText(err));
  };
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail("read", src);
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return bail("write", dst);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (opt.flush && ::fsync(out) != 0) return bail("sync", dst);
  if (::close(out) != 0) {
    int err = errno;
    ::close(in);
    return fail("close {}: {}", dst.string(), errnoText(err));
  }
  ::close(in);
  return {};
}

}  // namespace gb
