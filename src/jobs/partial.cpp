#include "jobs/partial.h"

#include <fmt/format.h>

#include <filesystem>

#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

std::string partialPath(std::string_view path) {
  std::string_view ext = pathExtension(path);
  return fmt::format("{}.partial{}", path.substr(0, path.size() - ext.size()), ext);
}

void removeFileQuietly(const std::string& name) {
  std::error_code ec;
  const fs::path p = pathFromUtf8(name);
  if (fs::symlink_status(p, ec).type() != fs::file_type::directory) fs::remove(p, ec);
}

std::string PartialFiles::add(const std::string& final) {
  files_.emplace_back(partialPath(final), final);
  return files_.back().first;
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
