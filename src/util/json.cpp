/*
 * Wraps nlohmann ordered_json parsing so that its errors come back as Invalid with the library's
 * tag stripped, and implements the lenient field readers. member finds a key exactly, or failing
 * that ignoring ASCII case. Each readField overload checks the JSON type before it writes the
 * caller's field. The integer and double fields go through readNumber, which accepts whole-valued
 * floats and rejects values outside the target type's range. jsonNumber and dumpLine shape output.
 */
#include "util/json.h"

#include <cmath>
#include <limits>

#include "util/text.h"

namespace gb {

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag: the
    // message is shown to the user.
    std::string_view msg = e.what();
    if (msg.starts_with('[')) {
      size_t close = msg.find("] ");
      // The prefix is dropped through the first "] ", leaving the parser's own sentence; a message
      // without that pair is kept whole.
      if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    return fail(ErrorKind::Invalid, std::string(msg));
  }
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact key is tried first; the scan after it returns the first case-insensitive match in
  // member order.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace {

template <class T>
Status readNumber(const Json& obj, std::string_view key, T& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  // E.g. a string value gives "json: cannot unmarshal string into field width".
  if (!v->is_number())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into field {}", v->type_name(), key);
  if constexpr (std::is_integral_v<T>) {
    // A float stored in an integer field is accepted only if whole and in range: 3.0 gives 3,
    // while 3.5, or 1e20 for an int, fails.
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d != std::trunc(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d > static_cast<double>(std::numeric_limits<T>::max())) {
        return fail(ErrorKind::Invalid, "json: cannot unmarshal number {} into field {}", v->dump(), key);
      }
      out = static_cast<T>(d);
      return {};
    }
    // Checked before get<int64_t>, which would wrap a value above the int64_t maximum such as 2^63
    // into a negative number.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return fail(ErrorKind::Invalid, "json: cannot unmarshal number {} into field {}", v->dump(), key);
    }
    int64_t i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return fail(ErrorKind::Invalid, "json: cannot unmarshal number {} into field {}", v->dump(), key);
    }
    out = static_cast<T>(i);
  } else {
    // The double field takes any JSON number, integers included.
    out = v->get<T>();
  }
  return {};
}

}  // namespace

Status readField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into field {} of type string", v->type_name(),
                key);
  out = v->get<std::string>();
  return {};
}

Status readField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into field {} of type bool", v->type_name(),
                key);
  out = v->get<bool>();
  return {};
}

Status readField(const Json& obj, std::string_view key, int& out) { return readNumber(obj, key, out); }
Status readField(const Json& obj, std::string_view key, int64_t& out) { return readNumber(obj, key, out); }
Status readField(const Json& obj, std::string_view key, double& out) { return readNumber(obj, key, out); }

Json jsonNumber(double v) {
  // The bound keeps |v| below 2^53 (about 9.007e15), where every integer is exact, so the cast
  // loses nothing: 25.0 becomes 25, while 2.5, NaN and infinities stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

std::string dumpLine(const Json& v) {
  // Indent -1 gives compact output; non-ASCII is kept as UTF-8, and invalid UTF-8 is replaced
  // rather than making dump throw.
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  s.push_back('\n');
  return s;
}

}  // namespace gb
