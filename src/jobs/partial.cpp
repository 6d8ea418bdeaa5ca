/*
 * Stages output files under temporary names, then renames them all into place or deletes them.
 * create makes the empty partial file and records its (partial, final) pair. commit renames the
 * pairs in the order they were added and empties the list only when every rename succeeds. discard
 * deletes whatever the list still holds.
 */
#include "jobs/partial.h"

#include <fmt/format.h>

#include <filesystem>

#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

std::string partialPath(std::string_view path) {
  std::string_view ext = pathExtension(path);
  // With an ext of ".mp4", "a.mp4" becomes "a.partial.mp4"; with an empty ext, ".partial" is
  // simply appended.
  return fmt::format("{}.partial{}", path.substr(0, path.size() - ext.size()), ext);
}

void removeFileQuietly(const std::string& name) {
  std::error_code ec;
  const fs::path p = pathFromUtf8(name);
  if (fs::symlink_status(p, ec).type() != fs::file_type::directory) fs::remove(p, ec);
}

Result<std::string> PartialFiles::create(const std::string& final) {
  std::string name = partialPath(final);
  if (auto st = createFresh(pathFromUtf8(name)); !st) return std::unexpected(st.error());
  files_.emplace_back(name, final);
  return name;
}

Status PartialFiles::commit() {
  for (const auto& [from, to] : files_) {
    std::error_code ec;
    fs::rename(pathFromUtf8(from), pathFromUtf8(to), ec);
    if (ec) return failBecause(ErrorKind::Io, fmt::format("can't save {}", pathBase(to)), ec.message());
  }
  files_.clear();
  return {};
}

void PartialFiles::discard() {
  for (const auto& [from, to] : files_) removeFileQuietly(from);
  files_.clear();
}

}  // namespace gb
