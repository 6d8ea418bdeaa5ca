// A fresh Ed25519 key pair that signs envelopes like the maker's service,
// for tests of everything that verifies them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/envelope.h"

namespace gb::test {

class TestSigner {
 public:
  TestSigner();

  // The public key as the build carries it: 32 bytes in standard base64.
  std::string publicKey() const;
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  // "TAG.PAYLOAD.SIGNATURE" over the encoded payload part as given.
  std::string envelopeRaw(std::string_view tag, std::string_view payloadPart) const;
  std::string envelope(std::string_view tag, std::string_view payload) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace gb::test
