// Outputs written under a temporary ".partial" name and moved into place
// together once all of them are made, so a failed or cancelled render never
// destroys a good file of an earlier run. The job runner and the command
// line both save their files this way, and every output file is made here
// first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace gb {

// The temporary name an output is written under: ".partial" before the
// extension, so ffmpeg still picks the container from it.
std::string partialPath(std::string_view path);

// Removes a file, quietly, but never a folder that stands at its name.
void removeFileQuietly(const std::string& name);

// A set of files on their way to their final names. Not thread-safe.
class PartialFiles {
 public:
  // Takes `final` into the set and makes its file under the temporary name,
  // empty and our own (a link or file found at that name is removed, never
  // followed), for ffmpeg or a copy to write by name. Returns that name.
  Result<std::string> create(const std::string& final);
  // Moves every file into place, in the order added. Fails with "can't
  // save <base name>: <why>" at the first that can't be moved; the ones
  // before it stay moved.
  Status commit();
  // Removes the partial files that were not moved; a folder standing at a
  // partial name is not ours and stays.
  void discard();

 private:
  std::vector<std::pair<std::string, std::string>> files_;  // partial, final
};

}  // namespace gb
