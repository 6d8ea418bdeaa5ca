// screens.json as the program finds it on disk: any bytes at all.
//
// Input: the whole file. What reads as a saved list must be written back
// and read again unchanged, and /api/screens must answer either way.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "catalogue/saved.h"
#include "support.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = gb::fuzz::privateHome() / "saved";
    std::filesystem::create_directories(d);
    return d;
  }();
  static gb::ScreenStore store(dir);
  {
    std::ofstream out(dir / "screens.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  std::optional<std::vector<gb::Screen>> saved = store.readSaved();
  // A one-screen default list keeps the reply cheap; the route target sends
  // the built-in one.
  static const std::vector<gb::Screen> defaults{gb::Screen{.Venue = "Oval", .W = 640, .H = 80}};
  auto reply = store.getScreens(defaults);
  if (!reply) broken("the screens reply failed");
  if ((*reply)["saved"] != saved.has_value()) broken("the reply disagrees on whether a list is saved");
  (void)gb::dumpLine(*reply);

  if (saved) {
    if (!store.writeSaved(*saved)) broken("a list that was read can't be written");
    auto again = store.readSaved();
    if (!again || *again != *saved) broken("the list changed through its own file");
  }
  return 0;
}
