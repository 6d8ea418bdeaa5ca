/*
 * Builds the program's fixed venue screen catalogue from a compact table of venue groups and
 * flattens it into one Screen record per screen. Each screen takes its group's league, venue, clip
 * length and on flag, and also the group's frame rate and file kind unless it gives its own.
 * builtinScreens builds the list once on first use and returns the same vector afterwards.
 * venuesJsonText serialises that same vector, so the printed list and the in-memory one agree in
 * content and order.
 */
#include "catalogue/builtin.h"

namespace gb {

namespace {

// One screen of a venue group; zero or empty fields take the group's value.
struct Entry {
  // Rows fill these fields by position: {"East ribbon", 13408, 80} sets screen, w and h, and
  // leaves fps at 0 and file, content and name empty.
  const char* screen;
  int w;
  int h;
  double fps = 0;
  const char* file = "";
  // The table uses "static" and "scrolling" here; an empty value makes the screen apply to every
  // kind, as Screen::appliesTo tests.
  const char* content = "";
  // Only the Cricket rows set a name, such as "TL-1"; it is copied through unchanged.
  const char* name = "";
};

// Every screen of a group inherits league, venue and len as they are, and fps and file unless its
// entry gives its own.
struct Group {
  const char* league;
  const char* venue;
  double fps;
  double len;
  const char* file;
  std::vector<Entry> screens;
  // Only the A-League HBF Park group sets this, so its two screens are the only ones that start
  // switched on.
  bool on = false;
};

// Records come out in table order: groups first to last, and screens within a group as listed. The
// last group has an empty league and venue, so its one screen's label is just its screen name.
std::vector<Screen> makeCatalogue() {
  // clang-format off
  const std::vector<Group> groups = {
    {"A-League", "HBF Park", 50, 30, "", {{"East ribbon", 13408, 80}, {"North/South ribbon", 7168, 80}}, true},
    {"A-League", "AAMI Park", 50, 30, "mp4", {{"Field", 1920, 90}, {"Parapet (East and West)", 9996, 56}}},
    {"A-League", "Allianz Stadium", 50, 30, "mp4", {{"Field and parapet", 2000, 96}}},
    {"A-League", "Campbelltown Sports Stadium", 25, 30, "mp4", {{"Field", 1536, 96}}},
    {"A-League", "CommBank Stadium", 50, 30, "mp4", {{"Field", 2410, 90}}},
    {"A-League", "Coopers Stadium", 25, 30, "mp4", {{"Field", 2272, 90}}},
    {"A-League", "Go Media Stadium", 60, 30, "mp4",
     {{"Pitchside", 1920, 48}, {"South Stand", 2112, 96}, {"Upper Tier", 1722, 48}}},
    {"A-League", "HNRY Stadium", 60, 30, "mp4", {{"Field", 2560, 96}}},
    {"A-League", "Kayo Stadium", 30, 30, "mp4", {{"Field", 7480, 90}}},
    {"A-League", "McDonald Jones Stadium", 50, 30, "mp4", {{"Field", 2000, 90}, {"Parapet", 2320, 90, 30}}},
    {"A-League", "Polytec Stadium", 25, 30, "mp4", {{"Field", 2048, 90}}},
    {"A-League", "Suncorp Stadium", 50, 30, "mp4", {{"Field", 2364, 90}, {"Parapet", 2460, 90}}},

    {"AFL", "Optus Stadium", 50, 30, "mov",
     {{"Field", 3122, 108, 0, "", "static"},
      {"Parapet 1", 1380, 48, 0, "", "static"},
      {"Parapet 2", 1764, 48, 0, "", "static"},
      {"Field (scrolling)", 3122, 108, 0, "", "scrolling"},
      {"Parapet (scrolling)", 1350, 48, 0, "", "scrolling"}}},
    {"AFL", "Adelaide Oval", 50, 30, "mov",
     {{"Field", 2446, 80}, {"Parapet 1", 1536, 80}, {"Parapet 2", 2150, 80}, {"Parapet 3", 2380, 80}}},
    {"AFL", "Barossa Park", 30, 30, "mov", {{"Field", 2000, 96}}},
    {"AFL", "Corroboree Group Oval", 30, 30, "mov", {{"Field", 2000, 96}}},
    {"AFL", "Engie Stadium", 30, 30, "mov",
     {{"Field A", 2560, 96}, {"Field B", 2100, 96}, {"Parapet 1", 1600, 72}, {"Parapet 2", 1040, 72},
      {"Parapet 3", 720, 72}}},
    {"AFL", "The Gabba", 30, 30, "mov", {{"Field", 2048, 96}, {"Dugout screen", 1536, 144}, {"Parapet", 1700, 72}}},
    {"AFL", "GMHBA Stadium", 25, 30, "mov",
     {{"Field", 2048, 90}, {"Hickey Stand lower", 1900, 90}, {"Hickey Stand upper", 3200, 90},
      {"Selwood Stand NW", 5472, 72}, {"Selwood Stand NE", 6528, 72}}},
    {"AFL", "Marvel Stadium", 50, 30, "mp4",
     {{"Field", 2370, 96}, {"Parapet 1", 1850, 90}, {"Parapet 2", 2400, 90}, {"Parapet 3", 2000, 90}}},
    {"AFL", "MCG", 50, 30, "mp4",
     {{"Field", 2370, 96},
      {"Parapet 1", 2400, 90, 30, "mov"},
      {"Parapet 2", 1850, 90, 30, "mov"},
      {"Parapet 3", 2000, 90, 30, "mov"}}},
    {"AFL", "Ninja Stadium", 30, 30, "mov", {{"Field", 2000, 96}}},
    {"AFL", "Norwood Oval", 50, 30, "mp4", {{"Field", 4096, 90}}},
    {"AFL", "People First Stadium", 30, 30, "mov", {{"Field", 2000, 96}}},
    {"AFL", "SCG", 25, 15, "mov", {{"Field", 2048, 90}, {"Parapet", 1600, 72}}},
    {"AFL", "UTAS Stadium", 25, 30, "mov", {{"Field (check spec)", 1920, 96}}},

    {"NRL", "4 Pines Park", 30, 30, "mov", {{"Field", 2048, 96}}},
    {"NRL", "Accor Stadium", 50, 30, "mov", {{"Field", 2048, 96}, {"Parapet", 2478, 80}}},
    {"NRL", "AAMI Park", 50, 30, "mov",
     {{"Field", 1920, 90}, {"Parapet (East and West)", 9996, 56}, {"West parapet section A", 4032, 56},
      {"West parapet section B", 1932, 56}}},
    {"NRL", "Allianz Stadium", 50, 30, "mov", {{"Field", 2000, 96}, {"Parapet", 2048, 96}}},
    {"NRL", "Campbelltown Sports Stadium", 30, 30, "mov", {{"Field A", 2000, 96}, {"Field B", 1536, 96}}},
    {"NRL", "Carrington Park", 25, 30, "mov", {{"Field (check spec)", 1920, 90}}},
    {"NRL", "Cbus Super Stadium", 25, 30, "mov", {{"Field", 1920, 90}}},
    {"NRL", "CommBank Stadium", 50, 30, "mov",
     {{"Field", 2450, 90}, {"Parapet 1", 1470, 90}, {"Parapet 2", 2280, 90}, {"Parapet 3", 3000, 90}}},
    {"NRL", "Glen Willow Stadium", 25, 30, "mov", {{"Field", 1920, 90}}},
    {"NRL", "HBF Park", 60, 30, "mp4", {{"Field", 7168, 80}, {"Parapet", 13408, 80}}},
    {"NRL", "Industree Group Stadium", 30, 30, "mov", {{"Field", 2000, 96}}},
    {"NRL", "Ipswich Oval", 25, 30, "mov", {{"Field", 1920, 90}}},
    {"NRL", "Jubilee Stadium", 25, 30, "mov", {{"Field", 2560, 90}}},
    {"NRL", "Kayo Stadium", 25, 30, "mov", {{"Field", 1920, 90}}},
    {"NRL", "Leichhardt Oval", 25, 30, "mov", {{"Field", 2048, 90}}},
    {"NRL", "McDonald Jones Stadium", 25, 30, "mov", {{"Field", 2048, 90}}},
    {"NRL", "Ocean Protect Stadium", 25, 30, "mov", {{"Field", 1920, 90}}},
    {"NRL", "Queensland Country Bank Stadium", 30, 30, "mov", {{"Field", 2048, 96}, {"Parapet", 2160, 90}}},
    {"NRL", "Suncorp Stadium", 50, 30, "mov", {{"Field", 2364, 90}, {"Tunnel", 1000, 90}, {"Parapet", 2460, 90}}},
    {"NRL", "TIO Stadium", 25, 30, "mov", {{"Field", 2000, 96}}},
    {"NRL", "WIN Stadium", 25, 30, "mov", {{"Field A", 1792, 90}, {"Field B (check spec)", 2560, 90}}},

    {"Cricket", "All venues except Perth Stadium", 50, 30, "mp4",
     {{"Perimeter 1", 2100, 96, 0, "", "", "TL-1"},
      {"Perimeter 2", 2500, 96, 0, "", "", "TL-2"},
      {"Parapet", 2300, 80, 0, "", "", "TL-3"}}},
    {"Cricket", "Perth Stadium", 50, 30, "mp4",
     {{"Perimeter 1", 2100, 96, 0, "", "", "TL-1"},
      {"Perimeter 2", 2500, 96, 0, "", "", "TL-2"},
      {"Parapet 1", 1380, 48, 0, "", "", "TL-4"},
      {"Parapet 2", 1764, 48, 0, "", "", "TL-5"}}},

    {"", "", 50, 30, "", {{"Fan cam bar", 1408, 136}}},
  };
  // clang-format on

  std::vector<Screen> out;
  for (const Group& g : groups) {
    for (const Entry& e : g.screens) {
      // TC and Slot are never set here; they keep what a default-constructed Screen holds.
      Screen s;
      s.League = g.league;
      s.Venue = g.venue;
      s.Screen = e.screen;
      s.W = e.w;
      s.H = e.h;
      // A positive entry fps overrides the group's. MCG's "Parapet 1" gives 30 and keeps it, while
      // MCG's "Field" gives 0 and takes the group's 50.
      s.FPS = e.fps > 0 ? e.fps : g.fps;
      s.Len = g.len;
      // An empty entry file means the group's: MCG's "Parapet 1" keeps "mov" and its "Field" takes
      // "mp4". A group with an empty file, like the A-League HBF Park, leaves File empty, and
      // toJson then omits it.
      s.File = *e.file ? e.file : g.file;
      s.Content = e.content;
      s.Name = e.name;
      s.On = g.on;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace

// A function-local static is initialised exactly once, even when the first calls run concurrently,
// and lives to the end of the process, so the returned reference stays valid.
const std::vector<Screen>& builtinScreens() {
  static const std::vector<Screen> list = makeCatalogue();
  return list;
}

std::string venuesJsonText() {
  // The output uses one blank of indentation per level and writes non-ASCII text as it is rather
  // than escaped; invalid UTF-8 is replaced instead of throwing.
  std::string text = toJson(builtinScreens()).dump(1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

}  // namespace gb
