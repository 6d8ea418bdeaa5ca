// An output size in pixels.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "util/text.h"

namespace gb {

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

// {"w", "h"}.
inline Json toJson(const Size& s) { return Json{{"w", s.w}, {"h", s.h}}; }

// Lenient reading as for every record: missing members leave the field as it
// was, a wrong type is an error.
inline Status fromJson(const Json& j, Size& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a size", j.type_name());
  if (auto st = readField(j, "w", out.w); !st) return st;
  return readField(j, "h", out.h);
}

// A size as the command line writes it, "WIDTHxHEIGHT": two decimal
// integers (each may carry a "+") around an "x", letters lower-cased first
// so "1408X136" reads too. The one reader of every command that takes a
// size; what a size must be beyond that is each command's own rule.
inline bool readSizeText(std::string_view text, Size& out) {
  std::string s = toLower(text);
  size_t x = s.find('x');
  if (x == std::string::npos) return false;
  auto readInt = [](std::string_view p, int& v) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    return ec == std::errc() && end == p.data() + p.size() && !p.empty();
  };
  Size read;
  if (!readInt(std::string_view(s).substr(0, x), read.w) || !readInt(std::string_view(s).substr(x + 1), read.h))
    return false;
  out = read;
  return true;
}

}  // namespace gb
