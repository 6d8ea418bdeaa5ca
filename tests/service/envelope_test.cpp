/*
 * Tests verifySigned, which accepts only a text of three dot-separated parts (tag, payload,
 * signature) that matches the expected tag and is signed under the given public key, and then
 * returns the decoded payload. The fixture builds one genuine envelope with a test signer.
 * Table-driven cases take it apart with split and flip to probe shape, tag, signature and
 * payload-decoding failures. Each failure must give an exact message and leave the OpenSSL error
 * queue empty. Further tests feed unusable public keys, expecting a damaged-installation message,
 * and check both base64 decoders against strict padding and alphabet rules.
 */
#include "util/envelope.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

#include "common/signer.h"

namespace gb {
namespace {

using test::TestSigner;

struct Parts {
  std::string tag, payload, sig;
};
// Cuts at the first two dots only, so any later dot stays in sig; it assumes at least two dots and
// is only given signer output. For "T.P.S", a=1 and b=3 give {"T", "P", "S"}.
Parts split(const std::string& env) {
  size_t a = env.find('.'), b = env.find('.', a + 1);
  return {env.substr(0, a), env.substr(a + 1, b - a - 1), env.substr(b + 1)};
}

class Envelope : public ::testing::Test {
 protected:
  static constexpr std::string_view kPayload =
      R"({"r":7,"d":1772712000,"s":[{"screen":"Field","w":2000,"h":96}]})";
  // other_ is a second signer whose envelopes must be refused under key_.
  TestSigner signer_, other_;
  std::string key_ = signer_.publicKey();
  // Members initialise in declaration order, so signer_ exists before key_ and good_ read it.
  std::string good_ = signer_.envelope(kVenueListTag, kPayload);
};

TEST_F(Envelope, GenuineEnvelopesGiveTheirPayload) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view tag;
    std::string want;
  };
  // Blanks, tabs and CR/LF around the envelope are tolerated. The binary payload is built with an
  // explicit length of 5 so its leading NUL does not end the string.
  const Case cases[] = {
      {"plain", good_, kVenueListTag, std::string(kPayload)},
      {"trailing line feed", good_ + "\n", kVenueListTag, std::string(kPayload)},
      {"blanks and CRLF around", " \t" + good_ + " \r\n", kVenueListTag, std::string(kPayload)},
      {"update offer", signer_.envelope(kUpdateOfferTag, "{\"v\":\"1.6.0\"}"), kUpdateOfferTag,
       "{\"v\":\"1.6.0\"}"},
      {"empty payload", signer_.envelope(kVenueListTag, ""), kVenueListTag, ""},
      {"binary payload", signer_.envelope(kVenueListTag, std::string("\0\xff\xfe-_", 5)), kVenueListTag,
       std::string("\0\xff\xfe-_", 5)},
  };
  for (const Case& c : cases) {
    auto got = verifySigned(c.tag, c.text, key_);
    // ASSERT stops at the first failing case, so *got below is only read when a value is present.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(Envelope, BrokenEnvelopesAreRefused) {
  const Parts p = split(good_);
  // Puts 'A' at position i, or 'B' if it already is 'A', so the copy always differs at i and stays
  // within the base64 letters.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string_view tag;
    std::string error;
  };
  // Shape and tag faults give "not recognised", and a bad signature gives "not genuine". Decoder
  // errors only appear after a genuine signature, which is why those cases use envelopeRaw to sign
  // a payload part as given. The "one byte too long" case encodes 65 bytes, so a signature is
  // expected to be 64 bytes.
  const Case cases[] = {
      // Shape and tag.
      {"venue list where an update is expected", good_, kUpdateOfferTag, "not recognised"},
      {"update offer where a venue list is expected", signer_.envelope(kUpdateOfferTag, kPayload),
       kVenueListTag, "not recognised"},
      {"tag in lower case, genuinely signed", signer_.envelope("qxv1", kPayload), kVenueListTag,
       "not recognised"},
      {"stray dot at the end", good_ + ".", kVenueListTag, "not recognised"},
      {"stray dot at the start", "." + good_, kVenueListTag, "not recognised"},
      {"stray dot in the payload",
       p.tag + "." + p.payload.substr(0, 5) + "." + p.payload.substr(5) + "." + p.sig, kVenueListTag,
       "not recognised"},
      {"two parts", p.tag + "." + p.payload, kVenueListTag, "not recognised"},
      {"no dots", "QXV1", kVenueListTag, "not recognised"},
      {"empty", "", kVenueListTag, "not recognised"},
      {"only blanks", " \n ", kVenueListTag, "not recognised"},
      {"three empty parts", "..", kVenueListTag, "not recognised"},
      {"blank inside after the tag", p.tag + " ." + p.payload + "." + p.sig, kVenueListTag, "not recognised"},
      // Signature.
      {"one payload character changed", p.tag + "." + flip(p.payload, 10) + "." + p.sig, kVenueListTag,
       "not genuine"},
      {"one signature character changed", p.tag + "." + p.payload + "." + flip(p.sig, 20), kVenueListTag,
       "not genuine"},
      {"signature with = padding", good_ + "==", kVenueListTag, "not genuine"},
      {"signature with +", p.tag + "." + p.payload + ".+" + p.sig.substr(1), kVenueListTag, "not genuine"},
      {"signature with /", p.tag + "." + p.payload + "./" + p.sig.substr(1), kVenueListTag, "not genuine"},
      {"signature cut by one character", good_.substr(0, good_.size() - 1), kVenueListTag, "not genuine"},
      {"signature cut to 62 bytes", good_.substr(0, good_.size() - 3), kVenueListTag, "not genuine"},
      {"signature one byte too long",
       p.tag + "." + p.payload + "." + encodeBase64RawUrl(std::string(65, 'x')), kVenueListTag,
       "not genuine"},
      {"empty signature", p.tag + "." + p.payload + ".", kVenueListTag, "not genuine"},
      {"signed by another key", other_.envelope(kVenueListTag, kPayload), kVenueListTag, "not genuine"},
      {"signature over the decoded payload",
       p.tag + "." + p.payload + "." + encodeBase64RawUrl(signer_.sign("QXV1." + std::string(kPayload))),
       kVenueListTag, "not genuine"},
      {"signature of the update tag moved to the venue tag",
       p.tag + "." + p.payload + "." + split(signer_.envelope(kUpdateOfferTag, kPayload)).sig, kVenueListTag,
       "not genuine"},
      {"signature part not base64 at all", p.tag + "." + p.payload + ".$$$$", kVenueListTag, "not genuine"},
      // Payload decoding after a genuine signature: the decoder's own error.
      {"payload part ending in =", signer_.envelopeRaw(kVenueListTag, "e30="), kVenueListTag,
       "illegal base64 data at input byte 3"},
      {"payload part in the standard alphabet", signer_.envelopeRaw(kVenueListTag, "ab+c"), kVenueListTag,
       "illegal base64 data at input byte 2"},
      {"payload part of impossible length", signer_.envelopeRaw(kVenueListTag, "e30ab"), kVenueListTag,
       "illegal base64 data at input byte 5"},
  };
  for (const Case& c : cases) {
    auto got = verifySigned(c.tag, c.text, key_);
    // The streamed *got is only evaluated when the assertion fails, that is, when got holds a
    // value.
    ASSERT_FALSE(got) << c.name << ": verified as " << *got;
    EXPECT_EQ(got.error().message, c.error) << c.name;
    // Failures leave nothing on the thread's OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

// good_ is genuine under key_, so each refusal here comes from the key itself. The keys are empty
// text, plain words, standard base64 of 31 and of 33 bytes, key_ with its last character dropped,
// a URL-alphabet encoding of 32 bytes with one pad added, and key_ with a leading blank or a
// trailing line feed.
TEST_F(Envelope, UnusableBuiltInKeyMeansADamagedInstallation) {
  const std::string raw31 = encodeBase64Std(std::string(31, 'k'));
  const std::string raw33 = encodeBase64Std(std::string(33, 'k'));
  const std::string unpadded = key_.substr(0, key_.size() - 1);
  const std::string urlSafe = encodeBase64RawUrl(std::string(32, '\xfb')) + "=";
  for (const std::string& key :
       {std::string(), std::string("not a key"), raw31, raw33, unpadded, urlSafe, " " + key_, key_ + "\n"}) {
    auto got = verifySigned(kVenueListTag, good_, key);
    ASSERT_FALSE(got) << "[" << key << "]";
    // Matched as a substring, so the message may carry more detail around it.
    EXPECT_NE(got.error().message.find("installation is damaged"), std::string::npos) << got.error().message;
  }
}

TEST(Base64, DecodesBothAlphabetsStrictly) {
  struct Case {
    std::string_view text;
    // A std::function lets both decoders share one table.
    std::function<Result<std::string>(std::string_view)> decode;
    std::string want;  // the bytes, or the error
    bool ok;
  };
  const auto stdd = decodeBase64Std;
  const auto url = decodeBase64RawUrl;
  // Errors give the 0-based offset where decoding stops. "Zg==" in the URL alphabet fails at byte
  // 2, the first '='. "Z" fails at byte 1, the end of input, because one character cannot make a
  // byte.
  const Case cases[] = {
      // RFC 4648 test vectors.
      {"", stdd, "", true},
      {"Zg==", stdd, "f", true},
      {"Zm8=", stdd, "fo", true},
      {"Zm9v", stdd, "foo", true},
      {"Zm9vYg==", stdd, "foob", true},
      {"Zm9vYmE=", stdd, "fooba", true},
      {"Zm9vYmFy", stdd, "foobar", true},
      {"", url, "", true},
      {"Zg", url, "f", true},
      {"Zm8", url, "fo", true},
      {"Zm9vYmFy", url, "foobar", true},
      // The two alphabets differ only in the last two letters.
      {"+/8=", stdd, "\xfb\xff", true},
      {"-_8", url, "\xfb\xff", true},
      {"-_8=", stdd, "illegal base64 data at input byte 0", false},
      {"+/8", url, "illegal base64 data at input byte 0", false},
      // Padding: required by one, refused by the other.
      {"Zg", stdd, "illegal base64 data at input byte 0", false},
      {"Zg=", stdd, "illegal base64 data at input byte 0", false},
      {"Z===", stdd, "illegal base64 data at input byte 1", false},
      {"=Zg=", stdd, "illegal base64 data at input byte 0", false},
      {"Zg==", url, "illegal base64 data at input byte 2", false},
      {"Z", url, "illegal base64 data at input byte 1", false},
      {"Zm9vY", url, "illegal base64 data at input byte 5", false},
      // No white space or other bytes inside.
      {"Zm9v\n", url, "illegal base64 data at input byte 4", false},
      {"Zm 9v", url, "illegal base64 data at input byte 2", false},
      {"Zm9\xc3\xa9", url, "illegal base64 data at input byte 3", false},
  };
  for (const Case& c : cases) {
    auto got = c.decode(c.text);
    // ok decides whether want holds the decoded bytes or the expected error message.
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace gb
