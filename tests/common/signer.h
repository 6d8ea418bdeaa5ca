// A fresh Ed25519 key pair that signs envelopes like the maker's service,
// for tests of everything that verifies them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace gb::test {

// Standard base64 with padding, by OpenSSL's own encoder.
std::string base64Std(std::string_view bytes);
// URL-safe base64 without padding.
std::string base64RawUrl(std::string_view bytes);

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
