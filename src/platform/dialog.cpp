#include "platform/dialog.h"

#include <string_view>

#include "util/text.h"

namespace gb::platform {

Result<std::string> dialogChoice(const Captured& run) {
  if (run.status != 0) {
    std::string_view why = trimSpace(run.err);
    // A dialog that can't reach a display says so on its error output
    // (zenity: "cannot open display", Qt: "could not connect to display").
    ErrorKind kind = why.find("display") != std::string_view::npos ? ErrorKind::NoDisplay : ErrorKind::Failed;
    return std::unexpected(Error{
        kind, fmt::format("file dialog failed: exit status {}{}{}", run.status, why.empty() ? "" : ": ", why),
        std::string(why)});
  }
  std::string_view out = run.out;
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  return std::string(trimSpace(out));
}

}  // namespace gb::platform
