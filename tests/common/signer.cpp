/*
 * Holds an Ed25519 key generated when the object is made, and gives out its raw public key,
 * signatures and "tag.payload.signature" envelopes. envelope encodes the payload with
 * encodeBase64RawUrl and then lets envelopeRaw sign the joined text.
 */
#include "common/signer.h"

#include <gtest/gtest.h>

namespace gb::test {

TestSigner::TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

std::string TestSigner::publicKey() const {
  std::string raw(32, '\0');
  size_t len = raw.size();
  // A failing OpenSSL call shows up as a test failure through EXPECT_EQ; the function still
  // returns whatever the buffer holds.
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len), 1);
  return encodeBase64Std(raw);
}

std::string TestSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signs the whole message in one call, so no digest is named; the 64-byte buffer fits
  // its fixed signature size.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  return sig;
}

std::string TestSigner::envelopeRaw(std::string_view tag, std::string_view payloadPart) const {
  // The signature covers the tag, a dot and the payload part exactly as given, so a test can sign
  // a payload part that is deliberately malformed.
  std::string signed_ = std::string(tag) + "." + std::string(payloadPart);
  return signed_ + "." + encodeBase64RawUrl(sign(signed_));
}

std::string TestSigner::envelope(std::string_view tag, std::string_view payload) const {
  return envelopeRaw(tag, encodeBase64RawUrl(payload));
}

}  // namespace gb::test
