/*
 * LimitedBuf keeps a bounded tail of its input. LineLogger copies each chunk into one, then logs
 * every finished line under its kind and carries any unfinished rest.
 */
#include "log/writers.h"

#include "log/log.h"
#include "util/text.h"

namespace gb {

void LimitedBuf::write(std::string_view chunk) {
  if (chunk.size() >= kLimit) {
    b_.assign(chunk.substr(chunk.size() - kLimit));
    return;
  }
  b_.append(chunk);
  if (b_.size() > kLimit) b_.erase(0, b_.size() - kLimit);
}

void LineLogger::write(std::string_view chunk) {
  keep_.write(chunk);
  buf_.append(chunk);
  size_t start = 0;
  for (;;) {
    size_t end = buf_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    // A CRLF pair leaves the LF as an empty line, which the check below skips.
    std::string_view line = trimSpace(std::string_view(buf_).substr(start, end + 1 - start));
    if (!line.empty()) logf(kind_, line);
    start = end + 1;
  }
  buf_.erase(0, start);
}

}  // namespace gb
