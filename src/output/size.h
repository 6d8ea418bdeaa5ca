// An output size in pixels.
#pragma once

#include "util/json.h"
#include "util/result.h"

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

}  // namespace gb
