// The signed envelope check and both payload types it carries.
//
// Input: one byte picks the case, the rest is its text:
//   0  an envelope as received, checked as a venue list and as an update offer
//   1  a venue list payload, signed here, checked and read as a venue list
//   2  an update offer payload, signed here, checked and read as an offer
//   3  a public key, checking a genuine envelope with it
#include <cstdio>
#include <cstdlib>

#include "catalogue/venues.h"
#include "service/update.h"
#include "service/update_info.h"
#include "support.h"
#include "util/envelope.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A genuine payload must come back from the check byte for byte.
std::string verifiedPayload(std::string_view tag, std::string_view payload) {
  const auto& signer = gb::fuzz::Signer::get();
  auto got = gb::verifySigned(tag, signer.envelope(tag, payload), signer.publicKey());
  if (!got) broken(("a genuine envelope failed: " + got.error().message).c_str());
  if (*got != payload) broken("the payload changed on the way");
  return *got;
}

void readVenueList(std::string_view payload) {
  auto json = gb::parseJson(payload);
  if (!json) return;
  gb::VenuesDoc doc;
  if (!gb::fromJson(*json, doc)) return;
  // What was read must read back the same from its own JSON form.
  gb::Json again = gb::Json{{"r", doc.Rev}, {"d", doc.Date}, {"s", gb::toJson(doc.Screens)}};
  gb::VenuesDoc back;
  if (!gb::fromJson(again, back)) broken("a venue list's own JSON form doesn't read");
  if (back.Rev != doc.Rev || back.Date != doc.Date || back.Screens != doc.Screens)
    broken("a venue list changed through its own JSON form");
}

void readUpdateOffer(std::string_view payload) {
  auto json = gb::parseJson(payload);
  if (!json) return;
  gb::UpdateInfo offer;
  if (!gb::fromJson(*json, offer)) return;
  if (gb::verCmp(offer.V, offer.V) != 0) broken("a version differs from itself");
  gb::UpdateInfo back;
  if (!gb::fromJson(gb::toJson(offer), back)) broken("an update offer's own JSON form doesn't read");
  if (back.V != offer.V || back.Size != offer.Size || back.SHA != offer.SHA ||
      back.Platform != offer.Platform)
    broken("an update offer changed through its own JSON form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = gb::fuzz::asText(data, size);
  const auto& signer = gb::fuzz::Signer::get();
  switch (gb::fuzz::takeByte(in) % 4) {
    case 0:
      for (std::string_view tag : {gb::kVenueListTag, gb::kUpdateOfferTag}) {
        if (auto payload = gb::verifySigned(tag, in, signer.publicKey()); payload) {
          if (tag == gb::kVenueListTag)
            readVenueList(*payload);
          else
            readUpdateOffer(*payload);
        }
      }
      break;
    case 1:
      readVenueList(verifiedPayload(gb::kVenueListTag, in));
      break;
    case 2:
      readUpdateOffer(verifiedPayload(gb::kUpdateOfferTag, in));
      break;
    default: {
      static const std::string genuine = signer.envelope(gb::kVenueListTag, R"({"r":1,"s":[]})");
      auto r = gb::verifySigned(gb::kVenueListTag, genuine, in);
      if (r && *gb::decodeBase64Std(in) != *gb::decodeBase64Std(signer.publicKey()))
        broken("a genuine envelope passed with another key");
      break;
    }
  }
  return 0;
}
