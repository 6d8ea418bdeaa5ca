// JSON helpers shared by every record's to/from functions.
//
// Records are read leniently: member names match without regard to letter
// case (an exact match wins), unknown members are ignored, missing members
// leave the field as it was, and a member of the wrong type is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace gb {

using Json = nlohmann::ordered_json;

// Parses a request body or file. Errors carry the parser's message.
Result<Json> parseJson(std::string_view text);

// The member of `obj` named `key` (exact match first, then ignoring case), or
// nullptr when there is none or `obj` is not an object.
const Json* member(const Json& obj, std::string_view key);

// Reads one member into a field; a missing member or JSON null leaves the
// field unchanged. A value of the wrong type gives an error naming the key.
Status readField(const Json& obj, std::string_view key, std::string& out);
Status readField(const Json& obj, std::string_view key, bool& out);
Status readField(const Json& obj, std::string_view key, int& out);
Status readField(const Json& obj, std::string_view key, int64_t& out);
Status readField(const Json& obj, std::string_view key, double& out);

// Whole-number doubles become JSON integers so they print without ".0".
Json jsonNumber(double v);

// Serialises compactly with a final line feed, as replies are sent.
std::string dumpLine(const Json& v);

}  // namespace gb
