// What the build fixes: the version, the service's base URLs and the key
// its signed envelopes are checked with. Defined in a generated file that is
// linked into each executable (the default one comes with the core library;
// an executable that links its own copy first overrides it).
#pragma once

namespace gb::build {

extern const char* const kVersion;    // "1.5.0"
extern const char* const kFeedUrl;    // comma-separated base URLs; empty = feed off
extern const char* const kUpdateUrl;  // base URLs for update downloads; empty = kFeedUrl
extern const char* const kPublicKey;  // Ed25519 key, standard base64; empty = feed off

}  // namespace gb::build
