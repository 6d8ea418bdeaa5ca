/*
 * Shared helpers for the fuzz targets: cutting an input into parts, a private home folder, and an
 * Ed25519 signer. splitInput and takeByte return views into the caller's input without copying, so
 * the input must outlive the parts. privateHome makes a temporary folder once, points HOME,
 * XDG_CONFIG_HOME and PATH into it, and removes it at exit. Signer::get builds one Signer, whose
 * constructor derives the public key from a fixed seed; envelope rebuilds the private key from
 * that seed on each call and signs "tag.base64url(payload)".
 */
#include "support.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace gb::fuzz {

namespace fs = std::filesystem;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz support: %s\n", what);
  std::abort();
}

Pkey privateKey(const std::string& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) die("can't make the signing key");
  return key;
}

}  // namespace

// Empty input gives one empty part, and a trailing separator gives an empty last part, e.g. "a,b,"
// splits into "a", "b" and "".
std::vector<std::string_view> splitInput(std::string_view in, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = in.find(sep);
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return parts;
    in.remove_prefix(at + 1);
  }
}

uint8_t takeByte(std::string_view& in) {
  if (in.empty()) return 0;
  auto b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

const fs::path& privateHome() {
  // Never destroyed: the exit handler that removes the folder runs after
  // the destructors of statics made later than it was registered.
  static const fs::path* home = [] {
    std::string templ = (fs::temp_directory_path() / "gb-fuzz-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a mutable string and not
    // a temporary.
    if (!::mkdtemp(templ.data())) die("can't make a temporary folder");
    auto* dir = new fs::path(templ);
    fs::create_directories(*dir / "config");
    fs::create_directories(*dir / "bin");
    ::setenv("HOME", dir->c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*dir / "config").c_str(), 1);
    ::setenv("PATH", (*dir / "bin").c_str(), 1);
    return dir;
  }();
  // The initializer runs once, so only one removal handler is registered however often privateHome
  // is called.
  static const bool removedAtExit = [] {
    return std::atexit([] {
             std::error_code ec;
             fs::remove_all(*home, ec);
           }) == 0;
  }();
  (void)removedAtExit;
  return *home;
}

const Signer& Signer::get() {
  static const Signer signer;
  return signer;
}

Signer::Signer() : seed_("glimmerband fuzz signing key 32b") {
  Pkey key = privateKey(seed_);
  std::string raw(32, '\0');
  size_t len = raw.size();
  // len is in and out: 32 bytes is the Ed25519 public key size, and the call fails if the buffer
  // is smaller.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
    die("can't read the public key");
  publicKey_ = encodeBase64Std(raw);
}

std::string Signer::envelope(std::string_view tag, std::string_view payload) const {
  std::string message = std::string(tag) + "." + encodeBase64RawUrl(payload);
  Pkey key = privateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest is null because Ed25519 signs the whole message itself, giving a fixed 64-byte
  // signature.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    die("can't sign");
  return message + "." + encodeBase64RawUrl(sig);
}

}  // namespace gb::fuzz
