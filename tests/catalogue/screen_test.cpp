/*
 * Tests the Screen record's JSON mapping and two helpers. toJson writes keys in a fixed order and
 * leaves out league and the optional fields when they are empty or zero, but writes venue, screen,
 * w, h and on even when they are empty. fromJson matches keys without regard to case, skips
 * unknown keys and nulls, and rejects values of the wrong type. Label and appliesTo turn a
 * record's names and content into text and into a yes-or-no match.
 */
#include "catalogue/screen.h"

#include <gtest/gtest.h>

namespace gb {

static void PrintTo(const Screen& s, std::ostream* os) { *os << toJson(s).dump(); }

namespace {

TEST(ScreenJson, KeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    const char* what;
    Screen s;
    const char* json;
  };
  // Each case is checked both ways: the encoding must match the text exactly, and decoding must
  // give the record back. 29.97 and 12.5 show that fps and len are written unrounded.
  const Case cases[] = {
      {"no league or venue",
       {.Screen = "Fan cam bar", .W = 1408, .H = 136, .FPS = 50, .Len = 30},
       R"({"venue":"","screen":"Fan cam bar","w":1408,"h":136,"fps":50,"len":30,"on":false})"},
      {"every field",
       {.League = "AFL",
        .Venue = "MCG",
        .Screen = "Parapet 1",
        .W = 2400,
        .H = 90,
        .FPS = 29.97,
        .Len = 12.5,
        .File = "mov",
        .TC = true,
        .Content = "static",
        .Name = "TL-1",
        .On = true,
        .Slot = 2},
       R"({"league":"AFL","venue":"MCG","screen":"Parapet 1","w":2400,"h":90,"fps":29.97,"len":12.5,)"
       R"("file":"mov","tc":true,"content":"static","name":"TL-1","on":true,"slot":2})"},
      {"all empty", {}, R"({"venue":"","screen":"","w":0,"h":0,"on":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toJson(c.s).dump(), c.json) << c.what;
    Screen back;
    ASSERT_TRUE(fromJson(Json::parse(c.json), back)) << c.what;
    EXPECT_EQ(back, c.s) << c.what;
  }
}

TEST(ScreenJson, ReadsLeniently) {
  Screen s;
  // VENUE, Screen and On match despite their case; h 80.0 counts as an integer, and the null fps
  // and the extra array are skipped.
  auto st = fromJson(Json::parse(R"({"VENUE":"HBF Park","Screen":"East ribbon","w":13408,"h":80.0,
                                     "fps":null,"extra":[1,2],"On":true})"),
                     s);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(s, (Screen{.Venue = "HBF Park", .Screen = "East ribbon", .W = 13408, .H = 80, .On = true}));

  // In order: a string for an integer, a number for a bool, a string for a double, a fraction for
  // an integer, then two values that are not objects.
  const char* wrong[] = {R"({"w":"wide"})", R"({"on":1})", R"({"fps":"50"})", R"({"w":1.5})", "[]", "7"};
  for (const char* text : wrong) {
    Screen t;
    EXPECT_FALSE(fromJson(Json::parse(text), t)) << text;
  }
}

TEST(ScreenJson, ListsNeverEncodeAsNull) {
  // An empty list encodes as an empty array, never as null.
  EXPECT_EQ(toJson(std::vector<Screen>{}).dump(), "[]");
  std::vector<Screen> list{Screen{.Screen = "x"}};
  // A null list succeeds and keeps the old contents, while an array replaces them completely; a
  // null element becomes a default Screen, and an object is rejected.
  ASSERT_TRUE(fromJson(Json::parse("null"), list));
  EXPECT_EQ(list.size(), 1u) << "null leaves the list as it was";
  ASSERT_TRUE(fromJson(Json::parse(R"([{"w":16},null])"), list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].W, 16);
  EXPECT_EQ(list[1], Screen{});
  EXPECT_FALSE(fromJson(Json::parse(R"({"w":16})"), list));
}

TEST(ScreenLabel, JoinsVenueAndScreen) {
  struct Case {
    const char* league;
    const char* venue;
    const char* screen;
    const char* label;
  };
  // Venue and screen are joined by one blank when both are set, and either stands alone otherwise;
  // the league never appears in the label.
  const Case cases[] = {
      {"", "HBF Park", "East ribbon", "HBF Park East ribbon"},
      {"Cricket", "Perth Stadium", "", "Perth Stadium"},
      {"", "", "Fan cam bar", "Fan cam bar"},
      {"AFL", "", "", ""},
  };
  for (const Case& c : cases) {
    Screen s{.League = c.league, .Venue = c.venue, .Screen = c.screen};
    EXPECT_EQ(s.Label(), c.label);
  }
}

TEST(ScreenAppliesTo, EmptyContentTakesAnyKind) {
  struct Case {
    const char* content;
    const char* kind;
    bool applies;
  };
  // Empty content applies to every kind, including an empty one. Set content must equal the kind
  // exactly, so "Scrolling" does not match "scrolling".
  const Case cases[] = {
      {"", "scrolling", true},        {"scrolling", "scrolling", true},
      {"static", "scrolling", false}, {"", "", true},
      {"static", "", false},          {"Scrolling", "scrolling", false},
  };
  for (const Case& c : cases) {
    Screen s{.Content = c.content};
    EXPECT_EQ(s.appliesTo(c.kind), c.applies) << c.content << " / " << c.kind;
  }
}

}  // namespace
}  // namespace gb
