// An update offer as the maker signs it and as the pending record keeps it.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace gb {

struct UpdateInfo {
  std::string V{};         // "v": the offered version, dot-separated numbers
  std::string Notes{};     // "n": release notes
  int64_t Date = 0;        // "d": release date as published; carried, not interpreted
  std::string Platform{};  // "p": the platform the build is for
  int64_t Size = 0;        // "z": bytes of the compressed download
  std::string SHA{};       // "h": SHA-256 of the compressed download, lower-case hex
  std::string Bin{};       // "bin": the unpacked executable; only in the pending record
};

// {"v", "n", "d", "p", "z", "h"} and "bin" when not empty.
Json toJson(const UpdateInfo& u);
// Lenient, as every record: keys without regard to case, unknown ones
// ignored; a payload that is not an object or a wrong type is an error.
Status fromJson(const Json& j, UpdateInfo& out);

}  // namespace gb
