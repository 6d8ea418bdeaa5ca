// Shared pieces of the fuzz targets: cutting one input into parts, a private
// home for everything that touches files, and a fixed signing key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/envelope.h"

namespace gb::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `sep` byte (separators dropped); at least one part.
std::vector<std::string_view> splitInput(std::string_view in, char sep);

// Takes the first byte off `in` (0 when empty).
uint8_t takeByte(std::string_view& in);

// A temporary folder made once per process, removed at exit. HOME and
// XDG_CONFIG_HOME point into it and PATH names only an empty folder in it, so
// no desktop program (dialog, browser, file manager) can be started and no
// file of the user's is read or written.
const std::filesystem::path& privateHome();

// Signs envelopes like the maker's service with a key fixed in this file, so
// signed corpus files replay identically in every build.
class Signer {
 public:
  static const Signer& get();
  // 32-byte public key in standard base64, as the build carries it.
  const std::string& publicKey() const { return publicKey_; }
  // "TAG.PAYLOAD.SIGNATURE" over the URL-safe base64 of `payload`.
  std::string envelope(std::string_view tag, std::string_view payload) const;

 private:
  Signer();
  std::string seed_;
  std::string publicKey_;
};

}  // namespace gb::fuzz
