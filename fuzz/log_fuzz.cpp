// The log's handling of lines: text added to the activity log, a child's
// error output arriving in arbitrary chunks, the kept tail, and the command
// line shown for a run.
//
// Input: operations separated by NUL bytes, each starting with one byte that
// picks what to do with the rest.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "log/format.h"
#include "log/log.h"
#include "log/writers.h"
#include "support.h"
#include "util/text.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The lines of `log` above `after` must be whole lines, numbered one by one.
void checkLines(const gb::ActivityLog& log, int64_t after, bool trimmed) {
  auto s = log.since(after);
  if (s.lines.size() > gb::ActivityLog::kSend) broken("more lines than one reply carries");
  int64_t expect = s.lines.empty() ? s.last : s.lines.front().n;
  for (const gb::LogLine& l : s.lines) {
    if (l.n != expect++ || l.n <= after) broken("lines out of sequence");
    if (l.text.find('\n') != std::string::npos) broken("a line feed inside a line");
    if (trimmed && (l.text.empty() || isBlank(l.text.front()) || isBlank(l.text.back())))
      broken("an untrimmed or blank line from a child");
  }
  if (!s.lines.empty() && s.lines.back().n != s.last) broken("the last line isn't the newest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gb::ActivityLog log;
  gb::LineLogger child("ff");
  gb::LimitedBuf buf;
  std::string written;  // everything given to `buf`
  const int64_t before = gb::activityLog().since(INT64_MAX).last;

  for (std::string_view op : gb::fuzz::splitInput(gb::fuzz::asText(data, size), '\0')) {
    std::string_view text = op;
    switch (gb::fuzz::takeByte(text) % 5) {
      case 0:
        log.add(text.substr(0, 4), text);
        break;
      case 1:
        child.write(text);
        break;
      case 2:
        buf.write(text);
        written.append(text);
        break;
      case 3: {
        int64_t n = 0;
        std::from_chars(text.data(), text.data() + text.size(), n);
        (void)log.since(n);
        break;
      }
      default: {
        auto words = gb::fuzz::splitInput(text, ' ');
        std::vector<std::string> args(words.begin() + 1, words.end());
        (void)gb::cmdLine(std::string(words[0]), args);
        break;
      }
    }
  }

  checkLines(log, 0, false);
  checkLines(gb::activityLog(), before, true);
  const size_t keep = std::min(written.size(), gb::LimitedBuf::kLimit);
  if (buf.text() != std::string_view(written).substr(written.size() - keep)) broken("the tail kept is wrong");
  return 0;
}
