// The venue list as kept on disk and merged into the user's list.
//
// Input: one byte picks the case, then parts separated by NUL bytes:
//   0  venues-feed.txt as found on disk
//   1  a venue list payload, signed here and cached, read back at start
//   2  a saved screens.json, then a venue list payload signed here and
//      applied (merged into the saved list and cached), then optionally the
//      payload of the list cached before it
// Each input starts without either file.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "catalogue/saved.h"
#include "catalogue/venues.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void put(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The list a payload holds, read the way the cache is read.
std::optional<gb::VenuesDoc> readPayload(std::string_view payload) {
  auto json = gb::parseJson(payload);
  if (!json) return std::nullopt;
  gb::VenuesDoc doc;
  if (!gb::fromJson(*json, doc) || doc.Screens.empty()) return std::nullopt;
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    auto d = gb::fuzz::privateHome() / "venues";
    fs::create_directories(d);
    return d;
  }();
  static gb::ScreenStore store(dir);
  const auto& signer = gb::fuzz::Signer::get();
  const std::string key = signer.publicKey();
  std::error_code ec;
  fs::remove(dir / "screens.json", ec);
  fs::remove(dir / "venues-feed.txt", ec);

  std::string_view in = gb::fuzz::asText(data, size);
  const uint8_t mode = gb::fuzz::takeByte(in) % 3;
  auto parts = gb::fuzz::splitInput(in, '\0');

  if (mode == 0) {
    put(dir / "venues-feed.txt", in);
    (void)store.cachedVenueScreens(key);
    return 0;
  }
  if (mode == 1) {
    put(dir / "venues-feed.txt", signer.envelope(gb::kVenueListTag, parts[0]));
    auto cached = store.cachedVenues(key);
    auto expected = readPayload(parts[0]);
    if (cached.has_value() != expected.has_value()) broken("the cache reads differently from its payload");
    if (cached && (cached->Rev != expected->Rev || cached->Screens != expected->Screens))
      broken("the cache reads differently from its payload");
    auto reply = store.getScreens(store.cachedVenueScreens(key));
    if (!reply) broken("the screens reply failed");
    return 0;
  }

  put(dir / "screens.json", parts[0]);
  if (parts.size() > 2) put(dir / "venues-feed.txt", signer.envelope(gb::kVenueListTag, parts[2]));
  std::string_view payload = parts.size() > 1 ? parts[1] : std::string_view();
  bool hadSaved;
  hadSaved = store.readSaved().has_value();
  auto applied = store.applyVenues(signer.envelope(gb::kVenueListTag, payload), {}, key);
  auto expected = readPayload(payload);
  if (applied.has_value() != expected.has_value()) broken("applying disagrees with reading the payload");
  if (!applied) return 0;
  auto cached = store.cachedVenues(key);
  if (!cached || cached->Screens != expected->Screens) broken("the applied list isn't the cached one");
  std::optional<std::vector<gb::Screen>> saved = store.readSaved();
  if (saved.has_value() != hadSaved) broken("a merge lost or invented the saved list");
  return 0;
}
