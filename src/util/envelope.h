// Signed envelopes: the one-line texts through which the maker's service
// hands over anything that changes what the program does (a venue list, an
// update offer). The program only verifies them; it never signs.
//
// An envelope is "TAG.PAYLOAD.SIGNATURE": a kind tag, the payload and a
// 64-byte Ed25519 signature, the last two in URL-safe base64 without
// padding. The signature covers the ASCII text "TAG.PAYLOAD" exactly as it
// stands in the envelope (the encoded payload, not the decoded bytes).
#pragma once

#include <string>
#include <string_view>

#include "util/build_config.h"
#include "util/result.h"

namespace gb {

// Kind tags: which sort of payload an envelope carries.
inline constexpr std::string_view kVenueListTag = "QXV1";
inline constexpr std::string_view kUpdateOfferTag = "QXU1";

// The public key this build verifies with: a 32-byte Ed25519 key in standard
// base64 with padding, or empty when the build carries none (the feed is then
// off and no cached venue list is used).
inline const std::string_view kBuiltinPublicKey = build::kPublicKey;

// Checks `text` (surrounding white space ignored) against `publicKey` and
// returns the decoded payload bytes only when the envelope carries exactly
// the tag `tag` and a genuine signature. Errors:
//   - a key that is not 32 bytes of standard base64: the installation is
//     damaged (an empty key included);
//   - not three parts, or another tag: "not recognised";
//   - an undecodable or wrong signature: "not genuine";
//   - a genuinely signed payload that is not unpadded URL-safe base64: the
//     decoder's error.
// Thread-safe.
Result<std::string> verifySigned(std::string_view tag, std::string_view text,
                                 std::string_view publicKey = kBuiltinPublicKey);

// Base64 decoders, strict about their alphabet: standard base64 with "="
// padding to a multiple of four characters, and URL-safe base64 ("-" and
// "_") without padding. No white space is accepted inside. Errors name the
// first offending byte ("illegal base64 data at input byte 7").
Result<std::string> decodeBase64Std(std::string_view text);
Result<std::string> decodeBase64RawUrl(std::string_view text);

// The matching encoders: standard base64 with padding, and URL-safe base64
// without it.
std::string encodeBase64Std(std::string_view bytes);
std::string encodeBase64RawUrl(std::string_view bytes);

}  // namespace gb
