/*
 * Tests pin the built-in screen catalogue returned by builtinScreens: its size, its first and last
 * records, which records are ticked, the field values of each league group and its exceptions, the
 * order of the groups, and the exact layout of venuesJsonText. find scans the list for an exact
 * league, venue and screen triple and returns a pointer into that same list, so the ordering test
 * can turn a match into an index by pointer subtraction. The last test parses the JSON text back
 * with fromJson and requires it to equal the list, which ties the two views of the catalogue
 * together.
 */
#include "catalogue/builtin.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace gb {

// Lets gtest show a Screen as its JSON dump in failure messages instead of raw bytes; gtest finds
// it by argument-dependent lookup because it sits in namespace gb.
static void PrintTo(const Screen& s, std::ostream* os) { *os << toJson(s).dump(); }

namespace {

// Comparison is exact and case-sensitive and the first match wins; nullptr means no record has
// that triple.
const Screen* find(std::string_view league, std::string_view venue, std::string_view screen) {
  for (const Screen& s : builtinScreens()) {
    if (s.League == league && s.Venue == venue && s.Screen == screen) return &s;
  }
  return nullptr;
}

TEST(BuiltinScreens, CountAndEnds) {
  const auto& list = builtinScreens();
  // A fatal assertion, so list[1] and back() below never run on a shorter list.
  ASSERT_EQ(list.size(), 99u);
  // Fields left out of the designated initialiser (File, TC, Content, Name, Slot) must hold their
  // defaults in the real record too.
  EXPECT_EQ(list.front(), (Screen{.League = "A-League",
                                  .Venue = "HBF Park",
                                  .Screen = "East ribbon",
                                  .W = 13408,
                                  .H = 80,
                                  .FPS = 50,
                                  .Len = 30,
                                  .On = true}));
  EXPECT_EQ(list[1].Screen, "North/South ribbon");
  EXPECT_TRUE(list[1].On);
  // The last record has no league or venue, so both compare equal to empty strings.
  EXPECT_EQ(list.back(), (Screen{.Screen = "Fan cam bar", .W = 1408, .H = 136, .FPS = 50, .Len = 30}));
}

TEST(BuiltinScreens, OnlyTheFirstGroupIsTickedAndNoneSetsTimecodeOrSlot) {
  const auto& list = builtinScreens();
  for (size_t i = 0; i < list.size(); ++i) {
    // Only indices 0 and 1, the two ribbons checked above, may be ticked; Label() in the message
    // names the failing record.
    EXPECT_EQ(list[i].On, i < 2) << list[i].Label();
    EXPECT_FALSE(list[i].TC) << list[i].Label();
    EXPECT_EQ(list[i].Slot, 0) << list[i].Label();
  }
}

TEST(BuiltinScreens, GroupDefaultsAndExceptions) {
  struct Case {
    const char* league;
    const char* venue;
    const char* screen;
    int w, h;
    double fps, len;
    const char* file;
    const char* content;
    const char* name;
  };
  // Each row is either a group's usual values or an exception to them; an empty content or name
  // means the record must leave that field at its default, and TC, On and Slot are always compared
  // against defaults.
  const Case cases[] = {
      {"A-League", "McDonald Jones Stadium", "Field", 2000, 90, 50, 30, "mp4", "", ""},
      {"A-League", "McDonald Jones Stadium", "Parapet", 2320, 90, 30, 30, "mp4", "", ""},
      {"AFL", "MCG", "Field", 2370, 96, 50, 30, "mp4", "", ""},
      {"AFL", "MCG", "Parapet 1", 2400, 90, 30, 30, "mov", "", ""},
      {"AFL", "MCG", "Parapet 2", 1850, 90, 30, 30, "mov", "", ""},
      {"AFL", "MCG", "Parapet 3", 2000, 90, 30, 30, "mov", "", ""},
      {"AFL", "Marvel Stadium", "Parapet 1", 1850, 90, 50, 30, "mp4", "", ""},
      {"AFL", "Optus Stadium", "Field", 3122, 108, 50, 30, "mov", "static", ""},
      {"AFL", "Optus Stadium", "Parapet 1", 1380, 48, 50, 30, "mov", "static", ""},
      {"AFL", "Optus Stadium", "Parapet 2", 1764, 48, 50, 30, "mov", "static", ""},
      {"AFL", "Optus Stadium", "Field (scrolling)", 3122, 108, 50, 30, "mov", "scrolling", ""},
      {"AFL", "Optus Stadium", "Parapet (scrolling)", 1350, 48, 50, 30, "mov", "scrolling", ""},
      {"AFL", "SCG", "Parapet", 1600, 72, 25, 15, "mov", "", ""},
      {"AFL", "UTAS Stadium", "Field (check spec)", 1920, 96, 25, 30, "mov", "", ""},
      {"NRL", "Carrington Park", "Field (check spec)", 1920, 90, 25, 30, "mov", "", ""},
      {"NRL", "WIN Stadium", "Field B (check spec)", 2560, 90, 25, 30, "mov", "", ""},
      {"NRL", "HBF Park", "Parapet", 13408, 80, 60, 30, "mp4", "", ""},
      {"NRL", "AAMI Park", "West parapet section B", 1932, 56, 50, 30, "mov", "", ""},
      {"A-League", "Go Media Stadium", "Upper Tier", 1722, 48, 60, 30, "mp4", "", ""},
      {"Cricket", "All venues except Perth Stadium", "Perimeter 1", 2100, 96, 50, 30, "mp4", "", "TL-1"},
      {"Cricket", "All venues except Perth Stadium", "Parapet", 2300, 80, 50, 30, "mp4", "", "TL-3"},
      {"Cricket", "Perth Stadium", "Perimeter 1", 2100, 96, 50, 30, "mp4", "", "TL-1"},
      {"Cricket", "Perth Stadium", "Perimeter 2", 2500, 96, 50, 30, "mp4", "", "TL-2"},
      {"Cricket", "Perth Stadium", "Parapet 1", 1380, 48, 50, 30, "mp4", "", "TL-4"},
      {"Cricket", "Perth Stadium", "Parapet 2", 1764, 48, 50, 30, "mp4", "", "TL-5"},
  };
  for (const Case& c : cases) {
    const Screen* s = find(c.league, c.venue, c.screen);
    // Fatal, so a missing record stops the test before it is dereferenced.
    ASSERT_NE(s, nullptr) << c.league << " " << c.venue << " " << c.screen;
    EXPECT_EQ(*s, (Screen{.League = c.league,
                          .Venue = c.venue,
                          .Screen = c.screen,
                          .W = c.w,
                          .H = c.h,
                          .FPS = c.fps,
                          .Len = c.len,
                          .File = c.file,
                          .Content = c.content,
                          .Name = c.name}))
        << c.venue << " " << c.screen;
  }
}

TEST(BuiltinScreens, GroupsKeepTheirOrderAndSizes) {
  // A few neighbours that pin the list order of the groups.
  const auto& list = builtinScreens();
  // Returns the record's position, or -1 when it is absent; the subtraction is only meaningful
  // because find returns a pointer into this same vector.
  auto indexOf = [&](std::string_view league, std::string_view venue, std::string_view screen) {
    const Screen* s = find(league, venue, screen);
    return s ? s - list.data() : -1;
  };
  // Adjacent indices mark group borders. A-League ends at 17 and AFL starts at 18. AFL ends at 55,
  // so 55 - 18 + 1 = 38, the AFL count below. NRL then runs from 56 to 90, 35 records, and Cricket
  // starts at 91.
  EXPECT_EQ(indexOf("A-League", "Suncorp Stadium", "Parapet"), 17);
  EXPECT_EQ(indexOf("AFL", "Optus Stadium", "Field"), 18);
  EXPECT_EQ(indexOf("AFL", "UTAS Stadium", "Field (check spec)"), 55);
  EXPECT_EQ(indexOf("NRL", "4 Pines Park", "Field"), 56);
  EXPECT_EQ(indexOf("NRL", "WIN Stadium", "Field B (check spec)"), 90);
  EXPECT_EQ(indexOf("Cricket", "All venues except Perth Stadium", "Perimeter 1"), 91);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Screen& s) { return s.League == "AFL"; }), 38);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Screen& s) { return s.League == "NRL"; }), 35);
}

TEST(VenuesJson, OneBlankPerLevelAndFinalLineFeed) {
  std::string text = venuesJsonText();
  // Each nesting level is indented by one blank, and the keys follow toJson's order.
  const std::string head =
      "[\n"
      " {\n"
      "  \"league\": \"A-League\",\n"
      "  \"venue\": \"HBF Park\",\n"
      "  \"screen\": \"East ribbon\",\n"
      "  \"w\": 13408,\n"
      "  \"h\": 80,\n"
      "  \"fps\": 50,\n"
      "  \"len\": 30,\n"
      "  \"on\": true\n"
      " },\n";
  // The last record writes an empty venue but no league key, writes on as false, and the text ends
  // with a line feed after the closing bracket.
  const std::string tail =
      " {\n"
      "  \"venue\": \"\",\n"
      "  \"screen\": \"Fan cam bar\",\n"
      "  \"w\": 1408,\n"
      "  \"h\": 136,\n"
      "  \"fps\": 50,\n"
      "  \"len\": 30,\n"
      "  \"on\": false\n"
      " }\n"
      "]\n";
  // Ensures head and tail cannot overlap, so the two substring checks test different parts of the
  // text.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  std::vector<Screen> back;
  // Parsing the whole text back must reproduce the catalogue record for record.
  ASSERT_TRUE(fromJson(Json::parse(text), back));
  EXPECT_EQ(back, builtinScreens());
}

}  // namespace
}  // namespace gb
