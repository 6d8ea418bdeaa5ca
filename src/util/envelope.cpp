#include "util/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "util/text.h"

namespace gb {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// 0-63 for a letter of the alphabet, -1 for anything else.
using Alphabet = std::array<int8_t, 256>;

constexpr Alphabet makeAlphabet(std::string_view letters) {
  Alphabet a{};
  for (auto& v : a) v = -1;
  for (size_t i = 0; i < letters.size(); ++i)
    a[static_cast<unsigned char>(letters[i])] = static_cast<int8_t>(i);
  return a;
}

constexpr Alphabet kStdAlphabet =
    makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet kUrlAlphabet =
    makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

std::unexpected<Error> illegalAt(size_t pos) {
  return fail(ErrorKind::Invalid, "illegal base64 data at input byte {}", pos);
}

// Decodes `text` with `alphabet`. With `padded`, the text must be a multiple
// of four characters with at most two "=" at its end; without, no "=" may
// appear at all. Unused low bits of the last character are ignored.
Result<std::string> decodeBase64(std::string_view text, const Alphabet& alphabet, bool padded) {
  size_t data = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return illegalAt(text.size() - text.size() % 4);
    for (int pad = 0; pad < 2 && data > 0 && text[data - 1] == '='; ++pad) --data;
  }
  std::string out;
  out.reserve(data * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = alphabet[static_cast<unsigned char>(text[i])];
    if (v < 0) return illegalAt(i);
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One character alone in its group of four carries no whole byte.
  if (data % 4 == 1) return illegalAt(data);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unexpected<Error> damagedKey() {
  return fail(ErrorKind::Internal,
              "this installation is damaged: its signing key is unusable, please reinstall the program");
}

}  // namespace

Result<std::string> decodeBase64Std(std::string_view text) { return decodeBase64(text, kStdAlphabet, true); }

Result<std::string> decodeBase64RawUrl(std::string_view text) {
  return decodeBase64(text, kUrlAlphabet, false);
}

std::string encodeBase64Std(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string encodeBase64RawUrl(std::string_view bytes) {
  std::string s = encodeBase64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

Result<std::string> verifySigned(std::string_view tag, std::string_view text, std::string_view publicKey) {
  auto key = decodeBase64Std(publicKey);
  if (!key || key->size() != kKeySize) return damagedKey();

  text = trimSpace(text);
  const size_t dot1 = text.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return fail(ErrorKind::Invalid, "not recognised");
  }
  const std::string_view kind = text.substr(0, dot1);
  const std::string_view payload = text.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signed_ = text.substr(0, dot2);
  if (kind != tag) return fail(ErrorKind::Invalid, "not recognised");

  auto sig = decodeBase64RawUrl(text.substr(dot2 + 1));
  if (!sig || sig->size() != kSignatureSize) return fail(ErrorKind::Invalid, "not genuine");

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  if (!pkey) {
    ERR_clear_error();
    return damagedKey();
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::Invalid, "not genuine");
  }
  // Ed25519 signs the message itself (no pre-hash, no context), in one call.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) != 1) {
    // Leave nothing on this thread's OpenSSL error queue for the next user
    // of libcrypto (the HTTPS client) to trip over.
    ERR_clear_error();
    return fail(ErrorKind::Invalid, "not genuine");
  }
  return decodeBase64RawUrl(payload);
}

}  // namespace gb
