#include "jobs/partial.h"

#include <fmt/format.h>

#include <filesystem>

#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

std::string partialPath(std::string_view path) {
  std::string_view ext = pathExtension(path);
  return fmt::format("{}.partial{}", path.substr(0, path.size() - ext.size()), ext);
}

std::string PartialFiles::add(const std::string& final) {
  files_.emplace_back(partialPath(final), final);
  return files_.back().first;
}

Status PartialFiles::commit() {
  for (const auto& [from, to] : files_) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail("can't save {}: {}", pathBase(to), ec.message());
  }
  files_.clear();
  return {};
}

void PartialFiles::discard() {
  for (const auto& [from, to] : files_) {
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() != fs::file_type::directory) fs::remove(from, ec);
  }
  files_.clear();
}

}  // namespace gb
