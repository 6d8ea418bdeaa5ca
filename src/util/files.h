// File helpers: whole-file reads and writes that never leave a half file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/io.h"
#include "util/result.h"

namespace gb {

Result<std::string> readFile(const std::filesystem::path& path);

// Writes `data` to `path` + ".tmp", flushes it to disk and renames it over
// `path`. On failure the temporary file is removed and `path` is untouched.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// Copies the bytes of `src` to `dst`, creating `dst` or replacing its whole
// content. A failed close of `dst` (a write-back error) counts as a failure.
// On failure a partly written `dst` may remain; callers that keep files
// remove it. Copying a file onto itself is refused before anything is
// truncated.
struct CopyOptions {
  unsigned mode = 0666;  // permissions of a new `dst`, before the umask
  bool flush = false;    // flush `dst` to disk before closing it
};
Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst, CopyOptions opt = {});

// Opens `path` for writing as a new, empty regular file of our own and
// returns its descriptor (never inherited by children). Whatever was at the name before (an
// old file of ours, or a link, FIFO or device a neighbour planted in a shared
// folder) is removed first, and the file is created exclusively without
// following links, so no write through this name can land anywhere else. A
// folder at the name is left alone and reported.
Result<Fd> openFresh(const std::filesystem::path& path, unsigned mode = 0666);

// openFresh for a file that another program (ffmpeg) then writes by name:
// the name holds our own empty file when this returns.
Status createFresh(const std::filesystem::path& path);

// The rule for a source the page names: only an absolute path of an existing
// regular file (links to one included) is read, so that no text can reach
// ffmpeg as a web address, one of its protocols ("concat:", "http:") or a
// FIFO that would block it. A missing file fails with `missing`, anything
// else with "can't find that file".
Status checkSourceFile(const std::string& path, std::string_view missing);

// Creates `dir` and its missing parents with permission 755; an existing
// folder is fine.
Status makeDirs(const std::filesystem::path& dir);

// The platform's message for an errno value ("no such file or directory").
std::string errnoText(int err);
// The same for a file-system error code.
std::string errorText(const std::error_code& ec);

}  // namespace gb
