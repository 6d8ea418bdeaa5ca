/*
 * Converts Screen records to and from JSON objects and derives a screen's display label and its
 * content match. toJson writes each optional field only when it is set. The fromJson pair reads
 * the fields back, and the list version decodes each item with the single-screen one.
 */
#include "catalogue/screen.h"

namespace gb {

std::string Screen::Label() const {
  // Venue "HBF Park" with Screen "East ribbon" gives "HBF Park East ribbon"; when both are empty,
  // the empty Venue is returned.
  if (!Venue.empty() && !Screen.empty()) return Venue + " " + Screen;
  if (Screen.empty()) return Venue;
  return Screen;
}

bool Screen::appliesTo(std::string_view kind) const { return Content.empty() || Content == kind; }

Json toJson(const Screen& s) {
  Json j = Json::object();
  if (!s.League.empty()) j["league"] = s.League;
  j["venue"] = s.Venue;
  j["screen"] = s.Screen;
  j["w"] = s.W;
  j["h"] = s.H;
  if (s.FPS != 0) j["fps"] = jsonNumber(s.FPS);
  if (s.Len != 0) j["len"] = jsonNumber(s.Len);
  if (!s.File.empty()) j["file"] = s.File;
  if (s.TC) j["tc"] = true;
  if (!s.Content.empty()) j["content"] = s.Content;
  if (!s.Name.empty()) j["name"] = s.Name;
  j["on"] = s.On;
  if (s.Slot != 0) j["slot"] = s.Slot;
  return j;
}

Json toJson(const std::vector<Screen>& list) {
  Json arr = Json::array();
  for (const Screen& s : list) arr.push_back(toJson(s));
  return arr;
}

Status fromJson(const Json& j, Screen& out) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a screen", j.type_name());
  Status st;
  auto read = [&](std::string_view key, auto& field) {
    // Once a field fails, the later reads are skipped and the first error is returned; fields read
    // before it stay assigned in `out`.
    if (st) st = readField(j, key, field);
  };
  read("league", out.League);
  read("venue", out.Venue);
  read("screen", out.Screen);
  read("w", out.W);
  read("h", out.H);
  read("fps", out.FPS);
  read("len", out.Len);
  read("file", out.File);
  read("tc", out.TC);
  read("content", out.Content);
  read("name", out.Name);
  read("on", out.On);
  read("slot", out.Slot);
  return st;
}

Status fromJson(const Json& j, std::vector<Screen>& out) {
  if (j.is_null()) return {};
  if (!j.is_array())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a screen list", j.type_name());
  std::vector<Screen> list;
  list.reserve(j.size());
  for (const Json& item : j) {
    Screen s;
    // A null item decodes as a default Screen. Any other failure returns before `out` is touched,
    // because the list is built locally.
    if (auto st = fromJson(item, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

}  // namespace gb
