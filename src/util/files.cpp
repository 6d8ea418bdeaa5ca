/*
 * Turns errno values and std::error_code values into lower-case messages, and builds file
 * operations on the descriptor helpers of util/io: source checks, directory creation, whole-file
 * reads, exclusive fresh creates, atomic writes and copies. openFresh is the shared core.
 * writeFileAtomic creates its temporary through it and copyFile creates its destination through
 * it, so neither writes through a link or another entry found at the name. Each failure returns an
 * Error whose message names the operation and the path, with the system text kept as its cause.
 */
#include "util/files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/fileio.h"
#include "util/io.h"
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

std::string errorText(const std::error_code& ec) {
  // Generic-category codes carry errno values, so they go through strerror and read the same as
  // errnoText for that errno.
  if (ec.category() == std::generic_category()) return errnoText(ec.value());
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Status checkSourceFile(const std::string& path, std::string_view missing) {
  constexpr const char* kNotAFile = "can't find that file";
  std::filesystem::path p = pathFromUtf8(path);
  // A relative path always gets the generic text, never `missing`.
  if (!p.is_absolute()) return fail(ErrorKind::NotFound, kNotAFile);
  std::error_code ec;
  // status follows links, so a link to a regular file passes and a dangling link fails here.
  auto st = std::filesystem::status(p, ec);
  if (ec)
    return fail(ErrorKind::NotFound, "{}", ec == std::errc::no_such_file_or_directory ? missing : kNotAFile);
  if (!std::filesystem::is_regular_file(st)) return fail(ErrorKind::NotFound, kNotAFile);
  return {};
}

Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Creates each prefix in turn, e.g. "/a/b" tries "/", then "/a", then "/a/b"; errno is read only
  // when makeDir did not return 0.
  for (const auto& part : dir) {
    partial /= part;
    if (platform::makeDir(partial, 0755) == 0 || errno == EEXIST) continue;
    // Windows refuses to make a drive's root ("C:\") with access denied.
    if (partial == partial.root_path()) continue;
    return failBecause(ErrorKind::Io, "mkdir " + utf8Path(partial), errnoText(errno));
  }
  std::error_code ec;
  // EEXIST was accepted for every element, so this catches a plain file standing at the name; an
  // error from the check also counts as "not a directory".
  if (!std::filesystem::is_directory(dir, ec))
    return fail(ErrorKind::Io, "mkdir {}: not a directory", utf8Path(dir));
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  // The descriptor is closed by Fd's destructor, which ignores close errors, as is right for a
  // file that is only read.
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return readAll(fd->get(), utf8Path(path));
}

Result<Fd> openFresh(const std::filesystem::path& path, unsigned mode) {
  // Another entry may appear between the removal and the create: then the
  // create fails with EEXIST and the removal is tried again.
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::error_code ec;
    // symlink_status inspects a link itself, so the link is removed rather than its target; when
    // the status call fails, the create is tried anyway.
    auto st = fs::symlink_status(path, ec);
    if (!ec && st.type() != fs::file_type::not_found) {
      if (fs::is_directory(st)) return fail(ErrorKind::Io, "open {}: is a directory", utf8Path(path));
      // An entry that vanishes between the status call and the removal is fine, since the create
      // follows anyway.
      if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return failBecause(ErrorKind::Io, "remove " + utf8Path(path), errorText(ec));
    }
    // O_EXCL with the no-follow flag fails with EEXIST whenever anything appeared at the name,
    // which sends the loop around again.
    int fd = platform::openFd(path, O_WRONLY | O_CREAT | O_EXCL | platform::kOpenNoFollow, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST) return failBecause(ErrorKind::Io, "open " + utf8Path(path), errnoText(errno));
  }
  // Reached only after 8 creates in a row failed with EEXIST.
  return fail(ErrorKind::Busy, "open {}: the name keeps being taken by another program", utf8Path(path));
}

Status createFresh(const std::filesystem::path& path) {
  // The descriptor closes when `fd` goes out of scope, leaving an empty file of mode 0666 before
  // the umask.
  auto fd = openFresh(path);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  // "config.json" becomes "config.json.tmp" in the same folder, so the rename stays on one file
  // system.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto fd = openFresh(tmp, 0644);
  if (!fd) return std::unexpected(fd.error());
  const std::string tmpText = utf8Path(tmp);
  std::error_code ignored;
  Status st = writeAll(fd->get(), data, tmpText);
  // Each step runs only if the one before succeeded; syncing before the rename means the new name
  // never shows data that is not on disk.
  if (st) st = syncFile(fd->get(), tmpText);
  if (st) st = fd->close(tmpText);
  // Replaces an existing file on Windows too, where rename(3) refuses to.
  if (st) {
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) st = failBecause(ErrorKind::Io, "rename " + tmpText, errorText(ec));
  }
  if (!st) {
    // Closes the descriptor if writing or syncing failed; after a close has run it holds -1 and
    // this does nothing. Errors from removing the temporary are ignored.
    fd->reset();
    std::filesystem::remove(tmp, ignored);
  }
  return st;
}

Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst, CopyOptions opt) {
  namespace fs = std::filesystem;
  auto in = openFile(src, O_RDONLY);
  // The source is opened first, so a missing source fails before the destination is touched.
  if (!in) return std::unexpected(in.error());
  // Opening the destination truncates it, which would destroy the source
  // when both name the same file. A link at the destination is replaced,
  // not followed, so it never is the source.
  std::error_code ec;
  // When `dst` does not exist, equivalent reports an error and returns false, so the copy goes on.
  if (!fs::is_symlink(fs::symlink_status(dst, ec)) && fs::equivalent(src, dst, ec)) {
    return fail(ErrorKind::Invalid, "copy {}: source and destination are the same file", utf8Path(dst));
  }
  auto out = openFresh(dst, opt.mode);
  if (!out) return std::unexpected(out.error());
  const std::string srcText = utf8Path(src), dstText = utf8Path(dst);
  // 1 MiB buffer: each round reads until it is full or the source ends.
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = readFull(in->get(), buf, srcText);
    if (!n) return std::unexpected(n.error());
    // Zero bytes means an empty source, or one whose size is an exact multiple of the buffer.
    if (*n == 0) break;
    if (auto st = writeAll(out->get(), std::string_view(buf.data(), *n), dstText); !st) return st;
    // A short read is only returned at end of file, so this saves one more read call.
    if (*n < buf.size()) break;
  }
  if (opt.flush) {
    if (auto st = syncFile(out->get(), dstText); !st) return st;
  }
  // A failed close counts as a failed copy; on earlier returns `out`'s destructor closes the file
  // and leaves it partly written.
  return out->close(dstText);
}

}  // namespace gb
