/*
 * Checks how a job's options and screen list become render targets and file names. validSize and
 * safeName gate sizes and name parts, while screenBase and OutputFiles build paths from the
 * source. screenOptions merges a screen's own values into the job's, and groupTargets gathers
 * screens with equal size and merged options into one target. nameTargets then gives clashing
 * targets distinct tails, and filesFor and files list each target's rendered pair and its
 * per-screen copies. The settings tables, their JSON form and the one-line target description are
 * checked too.
 */
#include "output/targets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalogue/builtin.h"

namespace gb {
namespace {

// Every path below derives from this source, and its .mp4 extension is dropped in the names.
const std::string kSource = "/media/clips/Video.mp4";

// Width and height must be even and at least 16. A width of 32768 passes and 32770 fails, and a
// height of 8192 passes and 8194 fails. HAP, alone or in both, also needs both sides divisible by
// 4, so 1920 × 90 fails and 1920 × 96 passes. The general size message wins over the HAP one: 15 ×
// 80 as HAP reports the unusable size.
TEST(ValidSize, Limits) {
  struct Case {
    int w, h;
    const char* format;
    const char* error;  // empty when the size is usable
  };
  const Case cases[] = {
      {13408, 80, "mp4", ""},
      {142, 80, "mp4", ""},
      {142, 80, "hap", "HAP needs sizes divisible by 4; 142x80 isn't"},
      {142, 80, "both", "HAP needs sizes divisible by 4; 142x80 isn't"},
      {1920, 90, "hap", "HAP needs sizes divisible by 4; 1920x90 isn't"},
      {1920, 96, "hap", ""},
      {142, 80, "mov", ""},
      {15, 80, "mp4", "15x80 isn't a usable size (use even numbers, at least 16)"},
      {16, 81, "mp4", "16x81 isn't a usable size (use even numbers, at least 16)"},
      {16, 16, "mp4", ""},
      {14, 16, "mp4", "14x16 isn't a usable size (use even numbers, at least 16)"},
      {32768, 8192, "both", ""},
      {32770, 80, "mp4", "32770x80 isn't a usable size (use even numbers, at least 16)"},
      {80, 8194, "mp4", "80x8194 isn't a usable size (use even numbers, at least 16)"},
      {15, 80, "hap", "15x80 isn't a usable size (use even numbers, at least 16)"},
      {-16, 80, "mp4", "-16x80 isn't a usable size (use even numbers, at least 16)"},
  };
  for (const Case& c : cases) {
    Status st = validSize(Size{c.w, c.h}, formatOf(c.format));
    // An empty error text means the size must pass.
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.w << "x" << c.h << " " << c.format << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.w << "x" << c.h << " " << c.format;
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

// Runs of characters unfit for file names, control characters included, become one "-". Blanks and
// dots are trimmed from both ends, and the no-break and ideographic spaces count as blanks. The
// result is then cut to 80 bytes, and a UTF-8 character that would cross the cut is dropped whole.
// So 79 d plus the 2-byte é is 81 bytes and loses é, while 76 d plus a 4-byte character is exactly
// 80 and keeps it.
TEST(SafeName, ReplacesTrimsAndCuts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {". Left/Right :", "Left-Right -"},
      {"a//\\b", "a-b"},
      {"<>|?*\"", "-"},
      {"  East ribbon  ", "East ribbon"},
      {"..name..", "name"},
      {" . name . ", "name"},
      {"\tname\n", "-name-"},        // control characters are replaced, not trimmed
      {"\u00A0Oval\u3000", "Oval"},  // wide and non-breaking blanks count as white space
      // A blank spelt with too many bytes is no UTF-8 and so no blank; the
      // file name decoder once read it as one, the drawing decoder did not.
      {"\xE0\x80\xA0Oval", "\xE0\x80\xA0Oval"},
      {"a\x01\x1f:b", "a-b"},  // one run of mixed characters gives one "-"
      {"Fan cam bar", "Fan cam bar"},
      {"", ""},
      {"...", ""},
      {std::string(100, 'a'), std::string(80, 'a')},
      {" ." + std::string(85, 'b') + ". ", std::string(80, 'b')},  // trimmed first, then cut
      {std::string(79, 'c') + "/x", std::string(79, 'c') + "-"},   // cut after the replacement
      // A character the 80-byte cut would split is left out whole.
      {std::string(79, 'd') + "\u00E9", std::string(79, 'd')},
      {std::string(78, 'd') + "\u20AC\u20AC", std::string(78, 'd')},
      {std::string(77, 'd') + "\U0001F3DF", std::string(77, 'd')},
      {std::string(76, 'd') + "\U0001F3DFx", std::string(76, 'd') + "\U0001F3DF"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.in), c.out) << c.in;
}

// The base is the source path without its extension, plus one tail. A screen's Name wins in both
// naming modes. Without one, venue naming joins the cleaned Venue and Screen with a space and adds
// the size, while size naming gives the size alone. Parts that clean to nothing are skipped, so
// ".." and " . " fall back to the size.
TEST(ScreenBase, TagVenueOrSize) {
  struct Case {
    std::string source;
    bool venueNames;
    Screen s;
    std::string base;
  };
  const Screen ribbon{.Venue = "HBF Park", .Screen = "East ribbon", .W = 13408, .H = 80};
  const Case cases[] = {
      {"/media/clips/Video.mp4", false, Screen{.Screen = "Perimeter 1", .Name = "TL-1"},
       "/media/clips/Video_TL-1"},
      {"/media/clips/Video.mp4", true, Screen{.Venue = "Perth Stadium", .Name = "TL-4"},
       "/media/clips/Video_TL-4"},
      {"/media/clips/Video.mp4", true, ribbon, "/media/clips/Video_HBF Park East ribbon_13408x80"},
      {"/media/clips/Video.mp4", false, ribbon, "/media/clips/Video_13408x80"},
      {"/media/clips/Video.mp4", true, Screen{}, "/media/clips/Video_13408x80"},
      {"/media/clips/Video.mp4", true, Screen{.Venue = "Perth Stadium"},
       "/media/clips/Video_Perth Stadium_13408x80"},
      {"/media/clips/Video.mp4", true, Screen{.Screen = "Fan cam bar"},
       "/media/clips/Video_Fan cam bar_13408x80"},
      {"/media/clips/Video.mp4", true, Screen{.Screen = "..", .Name = " . "}, "/media/clips/Video_13408x80"},
      {"/media/clips/Video.mp4", true, Screen{.Venue = "A/B", .Screen = "C:"},
       "/media/clips/Video_A-B C-_13408x80"},
      {"/media/clips/Video", false, Screen{}, "/media/clips/Video_13408x80"},
      {"/media/v1.2/Video", false, Screen{}, "/media/v1.2/Video_13408x80"},
      {"/media/clips/Video.final.mov", false, Screen{}, "/media/clips/Video.final_13408x80"},
      {"Video.mp4", false, Screen{}, "Video_13408x80"},
      {"/media/clips/.mp4", false, Screen{}, "/media/clips/_13408x80"},
  };
  // Only a dot in the last path part marks an extension: "v1.2" is kept, "Video.final.mov" loses
  // only ".mov", and ".mp4" alone leaves an empty name before the tail.
  for (const Case& c : cases) {
    EXPECT_EQ(screenBase(c.source, 13408, 80, c.venueNames, c.s), c.base) << c.source << " " << c.s.Label();
  }
}

// The H.264 file takes .mp4 or .mov after the base and suffix, and the HAP file takes _HAP.mov. A
// file is empty when the format doesn't write it, and an unknown spelling such as webm reads as
// MP4.
TEST(OutputFiles, PairFollowsTheFormat) {
  struct Case {
    const char* format;
    const char* suffix;
    Outputs want;
  };
  const Case cases[] = {
      {"mp4", "", {"/media/clips/Video_1920x96.mp4", ""}},
      {"mov", "", {"/media/clips/Video_1920x96.mov", ""}},
      {"hap", "", {"", "/media/clips/Video_1920x96_HAP.mov"}},
      {"both", "_TC", {"/media/clips/Video_1920x96_TC.mp4", "/media/clips/Video_1920x96_TC_HAP.mov"}},
      {"webm", "", {"/media/clips/Video_1920x96.mp4", ""}},
  };
  for (const Case& c : cases) {
    Outputs got =
        OutputFiles(kSource, Size{1920, 96}, Options{.Format = formatOf(c.format), .Suffix = c.suffix});
    EXPECT_EQ(got.H264, c.want.H264) << c.format;
    EXPECT_EQ(got.HAP, c.want.HAP) << c.format;
  }
}

// Screen values replace the job's only where allowed. Its rate needs ScreenFPS and its length
// needs ScreenLen, and each applies only when the screen gives one. Its file type applies only
// when it is a known spelling, so "MOV" keeps MP4. Timecode follows the screen's TC under Screen
// mode, is on for All and off for Off, and when on it sets the _TC suffix. A scrolling-only screen
// turns the fit to wrap, but only for a scrolling source.
TEST(ScreenOptions, ScreenSpecOverridesWhereAllowed) {
  const Options job{.FPS = 25,
                    .Duration = 10,
                    .Fit = FitMode::Auto,
                    .Format = FileFormat::MP4,
                    .Content = ContentKind::Scrolling};
  struct Case {
    const char* what;
    Options job;
    Screen s;
    double fps, duration;
    const char* format;
    bool tc;
    const char* fit;
    const char* suffix;
  };
  // Copies the job and applies one change, so each case differs from the job in one place.
  auto with = [&](auto change) {
    Options o = job;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"plain", job, Screen{.FPS = 50, .Len = 30}, 25, 10, "mp4", false, "auto", ""},
      {"own rate", with([](Options& o) { o.ScreenFPS = true; }), Screen{.FPS = 50, .Len = 30}, 50, 10, "mp4",
       false, "auto", ""},
      {"own length", with([](Options& o) { o.ScreenLen = true; }), Screen{.FPS = 50, .Len = 30}, 25, 30,
       "mp4", false, "auto", ""},
      {"no own values", with([](Options& o) { o.ScreenFPS = o.ScreenLen = true; }), Screen{}, 25, 10, "mp4",
       false, "auto", ""},
      {"own file type", job, Screen{.File = "both"}, 25, 10, "both", false, "auto", ""},
      {"unknown file type", job, Screen{.File = "MOV"}, 25, 10, "mp4", false, "auto", ""},
      {"timecode per screen", with([](Options& o) { o.Timecode = TimecodeFor::Screen; }), Screen{.TC = true},
       25, 10, "mp4", true, "auto", "_TC"},
      {"timecode everywhere", with([](Options& o) { o.Timecode = TimecodeFor::All; }), Screen{}, 25, 10,
       "mp4", true, "auto", "_TC"},
      {"timecode off", with([](Options& o) { o.Timecode = TimecodeFor::Off; }), Screen{.TC = true}, 25, 10,
       "mp4", false, "auto", ""},
      {"scrolling screen, scrolling source", job, Screen{.Content = "scrolling"}, 25, 10, "mp4", false,
       "wrap", ""},
      {"scrolling screen, static source", with([](Options& o) { o.Content = ContentKind::Static; }),
       Screen{.Content = "scrolling"}, 25, 10, "mp4", false, "auto", ""},
      {"any-content screen", job, Screen{}, 25, 10, "mp4", false, "auto", ""},
  };
  for (const Case& c : cases) {
    Options o = screenOptions(c.s, c.job);
    EXPECT_EQ(o.FPS, c.fps) << c.what;
    EXPECT_EQ(o.Duration, c.duration) << c.what;
    EXPECT_EQ(name(o.Format), c.format) << c.what;
    EXPECT_EQ(o.TC, c.tc) << c.what;
    EXPECT_EQ(o.Fit, fitOf(c.fit)) << c.what;
    EXPECT_EQ(o.Suffix, c.suffix) << c.what;
  }
}

// Every setting prints as it is read, and a spelling that differs only in
// case is none of them (the request gives it the catch-all; the command line
// lower-cases first and refuses what is still unknown).
TEST(Settings, SpellingsReadBackAndUnknownsAreNone) {
  // For each table entry the value prints as its text and the text reads back as that value, while
  // an unlisted spelling reads as nothing.
  auto roundTrips = [](const auto& table, std::string_view unknown) {
    for (const auto& s : table) {
      EXPECT_EQ(name(s.value), s.text);
      EXPECT_EQ(spelt(table, s.text), s.value) << s.text;
    }
    EXPECT_FALSE(spelt(table, unknown).has_value()) << unknown;
  };
  roundTrips(kFitSpellings, "centre");
  roundTrips(kFormatSpellings, "HAP");
  roundTrips(kNamingSpellings, "Venue");
  roundTrips(kTimecodeSpellings, "none");
  roundTrips(kContentSpellings, "Scrolling");
  // The spellings are joined with commas and a final "or".
  EXPECT_EQ(spellingList(kFormatSpellings), "mp4, mov, hap or both");

  struct Case {
    const char* text;
    FitMode fit;
    FileFormat format;
    FileNaming names;
    TimecodeFor timecode;
    ContentKind content;
  };
  // Empty, unknown and wrongly cased texts each fall back to the same catch-all for every setting.
  const Case catchAlls[] = {
      {"", FitMode::Auto, FileFormat::MP4, FileNaming::Size, TimecodeFor::Screen, ContentKind::Static},
      {"webm", FitMode::Auto, FileFormat::MP4, FileNaming::Size, TimecodeFor::Screen, ContentKind::Static},
      {"CUT", FitMode::Auto, FileFormat::MP4, FileNaming::Size, TimecodeFor::Screen, ContentKind::Static},
  };
  for (const Case& c : catchAlls) {
    EXPECT_EQ(fitOf(c.text), c.fit) << c.text;
    EXPECT_EQ(formatOf(c.text), c.format) << c.text;
    EXPECT_EQ(fileNamesOf(c.text), c.names) << c.text;
    EXPECT_EQ(timecodeOf(c.text), c.timecode) << c.text;
    EXPECT_EQ(contentOf(c.text), c.content) << c.text;
  }
}

// toJson writes each setting under a camel-case key in a fixed order, but leaves out TC and
// Suffix, which screenOptions sets. Reading matches keys without regard to case and ignores
// unknown keys as well as those two. It fails on a value of the wrong type, such as the string
// "50" for fps.
TEST(OptionsJson, KeysAndLenientReading) {
  Options o{.FPS = 29.97,
            .Duration = 30,
            .Fit = FitMode::Auto,
            .Background = "#102030",
            .BitrateMbps = 12.5,
            .Format = FileFormat::Both,
            .FileNames = FileNaming::Venue,
            .ScreenFPS = true,
            .ScreenLen = false,
            .Timecode = TimecodeFor::Screen,
            .TCStart = "10:00:00:00",
            .Content = ContentKind::Scrolling,
            .TC = true,
            .Suffix = "_TC"};
  EXPECT_EQ(
      toJson(o).dump(),
      R"({"fps":29.97,"duration":30,"fit":"auto","background":"#102030","bitrateMbps":12.5,"format":"both",)"
      R"("fileNames":"venue","screenFps":true,"screenLen":false,"timecode":"screen","tcStart":"10:00:00:00",)"
      R"("content":"scrolling"})");

  Options back;
  ASSERT_TRUE(fromJson(toJson(o), back));
  // Before comparing, the two fields that don't travel are reset on the original.
  o.TC = false;
  o.Suffix.clear();
  EXPECT_EQ(back, o) << "TC and Suffix never travel";

  Options read;
  ASSERT_TRUE(
      fromJson(Json::parse(R"({"FPS":50,"screenfps":true,"tc":true,"suffix":"_x","other":1})"), read));
  // Fields absent from the text keep their defaults.
  EXPECT_EQ(read, (Options{.FPS = 50, .ScreenFPS = true}));
  EXPECT_FALSE(fromJson(Json::parse(R"({"fps":"50"})"), read));
}

// Screens of the tests below, all 1920 × 90 unless changed.
Screen field(double fps = 0, double len = 0) {
  // A rate or length of 0 means the screen has none of its own, so the job's value or the source
  // rate applies.
  return Screen{.Venue = "Oval", .Screen = "Field", .W = 1920, .H = 90, .FPS = fps, .Len = len};
}

// The rendered H.264 path of each target, in target order.
std::vector<std::string> renderedH264(const std::vector<target>& targets) {
  std::vector<std::string> out;
  for (const target& t : targets) out.push_back(filesFor(kSource, t).rendered.H264);
  return out;
}

// Targets come in order of first appearance. Screens join one target when their size and merged
// options match: the venue alone doesn't split them, and noRate, taking the source's 25 fps,
// matches a. The target carries the merged options of its screens.
TEST(GroupTargets, EqualScreensShareOneTarget) {
  const Options job{
      .Format = FileFormat::MP4, .ScreenFPS = true, .ScreenLen = true, .Content = ContentKind::Static};
  Screen a = field(25, 30);
  Screen b = a;
  b.Venue = "Park";
  Screen other = field(25, 30);
  other.W = 2000;
  other.H = 96;
  // With the source at 25 fps, a screen without a rate of its own renders at 25 too.
  Screen noRate = field(0, 30);
  auto targets = groupTargets(25, {a, other, b, noRate}, job);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Size, (Size{1920, 90}));
  EXPECT_EQ(targets[0].Screens, (std::vector<Screen>{a, b, noRate}));
  EXPECT_EQ(targets[0].Opt, screenOptions(a, job));
  EXPECT_EQ(targets[1].Size, (Size{2000, 96}));
  EXPECT_EQ(targets[1].Screens, (std::vector<Screen>{other}));
}

// Any difference in merged rate, length, file type, timecode or size gives a separate target.
// Screens limited to a content kind other than the job's are dropped, while a static-only screen
// under a static job stays and matches a screen with no kind.
TEST(GroupTargets, UnequalScreensSplit) {
  const Options job{.Format = FileFormat::MP4,
                    .ScreenFPS = true,
                    .ScreenLen = true,
                    .Timecode = TimecodeFor::Screen,
                    .Content = ContentKind::Static};
  Screen mov = field();
  mov.File = "mov";
  Screen tc = field();
  tc.TC = true;
  Screen scrollingOnly = field();
  scrollingOnly.Content = "scrolling";
  Screen staticOnly = field();
  staticOnly.Content = "static";
  struct Case {
    const char* what;
    std::vector<Screen> screens;
    size_t targets;
  };
  const Case cases[] = {
      {"frame rates", {field(25), field(50)}, 2},
      {"lengths", {field(0, 15), field(0, 30)}, 2},
      {"file types", {field(), mov}, 2},
      {"timecode", {field(), tc}, 2},
      {"sizes", {field(), Screen{.W = 1920, .H = 96}}, 2},
      {"other content kind left out", {scrollingOnly, scrollingOnly}, 0},
      {"own content kind kept", {staticOnly, field()}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(groupTargets(25, c.screens, job).size(), c.targets) << c.what;

  // A scrolling source: the scrolling-only screen gets seamless copies, the other doesn't.
  Options scrolling = job;
  scrolling.Content = ContentKind::Scrolling;
  // With a scrolling source the any-content screen keeps auto fit and the scrolling-only one
  // wraps, which splits them into two targets.
  auto targets = groupTargets(25, {field(), scrollingOnly}, scrolling);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Opt.Fit, FitMode::Auto);
  EXPECT_EQ(name(targets[1].Opt.Fit), "wrap");
}

// When a name is taken, tails are tried in a fixed order and kept as they pile up: the rate, then
// the length, then _seamless for a wrap target, then numbers from 2. Rates print to thousandths,
// so 23.9760239 reads 23.976 and 25.0001 reads 25. Taken names are compared without regard to
// letter case, and a timecode suffix sits before any tail.
TEST(NameTargets, Collisions) {
  const Options job{.Format = FileFormat::MP4,
                    .ScreenFPS = true,
                    .ScreenLen = true,
                    .Timecode = TimecodeFor::Screen,
                    .Content = ContentKind::Scrolling};
  auto scrollingOnly = [](Screen s) {
    s.Content = "scrolling";
    return s;
  };
  auto withFile = [](Screen s, const char* file) {
    s.File = file;
    return s;
  };
  auto withTC = [](Screen s) {
    s.TC = true;
    return s;
  };
  auto venue = [](Screen s, const char* v) {
    s.Venue = v;
    return s;
  };
  const std::string dir = "/media/clips/";
  struct Case {
    const char* what;
    std::vector<Screen> screens;
    std::vector<std::string> names;  // rendered H.264 file of each target, without the folder
    const char* fileNames = "size";
  };
  const Case cases[] = {
      {"different extensions",
       {field(), withFile(field(), "mov")},
       {"Video_1920x90.mp4", "Video_1920x90.mov"}},
      {"frame-rate tail", {field(25), field(50)}, {"Video_1920x90.mp4", "Video_1920x90_50fps.mp4"}},
      {"length tail",
       {field(25, 15), field(25, 30), field(25, 20)},
       {"Video_1920x90.mp4", "Video_1920x90_25fps.mp4", "Video_1920x90_25fps_20s.mp4"}},
      {"seamless tried after rate and length",
       {scrollingOnly(field(25, 30)), field(25, 30)},
       {"Video_1920x90.mp4", "Video_1920x90_25fps.mp4"}},
      {"seamless second",
       {field(25, 30), scrollingOnly(field(25, 30))},
       {"Video_1920x90.mp4", "Video_1920x90_25fps.mp4"}},
      {"seamless and numbered tails",
       {field(25, 20), field(25, 15), field(25, 30), scrollingOnly(field(25, 30)),
        scrollingOnly(field(25.0001, 30)), scrollingOnly(field(25.0002, 30))},
       {"Video_1920x90.mp4", "Video_1920x90_25fps.mp4", "Video_1920x90_25fps_30s.mp4",
        "Video_1920x90_25fps_30s_seamless.mp4", "Video_1920x90_25fps_30s_seamless_2.mp4",
        "Video_1920x90_25fps_30s_seamless_2_3.mp4"}},
      {"timecode keeps names apart",
       {field(25), withTC(field(25))},
       {"Video_1920x90.mp4", "Video_1920x90_TC.mp4"}},
      {"tails follow the timecode head",
       {withTC(field(25)), withTC(field(50))},
       {"Video_1920x90_TC.mp4", "Video_1920x90_TC_50fps.mp4"}},
      {"rate rounded to thousandths",
       {field(25), field(23.9760239)},
       {"Video_1920x90.mp4", "Video_1920x90_23.976fps.mp4"}},
      {"letter case does not separate names",
       {venue(field(25), "Oval"), venue(field(50), "OVAL")},
       {"Video_Oval Field_1920x90.mp4", "Video_OVAL Field_1920x90_50fps.mp4"},
       "venue"},
  };
  // Each case is grouped and named under its own naming mode, and naming works in place on the
  // targets.
  for (const Case& c : cases) {
    Options o = job;
    o.FileNames = fileNamesOf(c.fileNames);
    auto targets = groupTargets(25, c.screens, o);
    nameTargets(kSource, targets, 25);
    std::vector<std::string> want;
    for (const std::string& n : c.names) want.push_back(dir + n);
    EXPECT_EQ(renderedH264(targets), want) << c.what;
  }
}

// When every tail was taken, the target kept the last one tried and wrote the
// same file as the target that had it.
TEST(NameTargets, EveryCandidateTakenFailsThatTarget) {
  // 103 targets whose rates all print as 25: there are 101 tails, so the
  // last two run out.
  const Options job{.Format = FileFormat::MP4, .ScreenFPS = true};
  std::vector<Screen> screens;
  // Rates 1e-6 apart make separate targets that all print as 25. The candidates are the bare name,
  // _25fps, _25fps_0s (the length is 0), and then _2 to _99 appended one by one. That gives 101
  // names for 103 targets.
  for (int i = 0; i < 103; ++i) screens.push_back(field(25 + i * 1e-6));
  auto targets = groupTargets(25, screens, job);
  ASSERT_EQ(targets.size(), 103u);
  nameTargets(kSource, targets, 25);
  // Target 100 gets the last candidate, every number from 2 to 99 after _25fps_0s, and still has
  // no error.
  std::string last = "_25fps_0s";
  for (int k = 2; k <= 99; ++k) last += "_" + std::to_string(k);
  EXPECT_EQ(targets[100].Opt.Suffix, last);
  EXPECT_EQ(targets[100].NameError, "");
  std::set<std::string> named;
  // The first 101 targets all name different files.
  for (size_t i = 0; i <= 100; ++i) named.insert(targets[i].files(kSource).front());
  EXPECT_EQ(named.size(), 101u);
  // The two left over get an error naming the clashing base file instead of a name.
  for (size_t i = 101; i < 103; ++i) {
    EXPECT_EQ(
        targets[i].NameError,
        "more than 100 files of this job would be named Video_1920x90.mp4; give its screens their own names")
        << i;
  }
}

// With venue naming a target renders under its first screen's name. Each later screen with a
// different name gets a copy of the rendered pair, while a screen whose name equals one already
// listed adds nothing. files lists the rendered pair first, then the copies.
TEST(FilesFor, CopiesAndSharedNames) {
  const Options venueNames{
      .Format = FileFormat::Both, .FileNames = FileNaming::Venue, .Content = ContentKind::Static};
  auto targets = groupTargets(25,
                              {field(),
                               [] {
                                 Screen s = field();
                                 s.Venue = "Park";
                                 return s;
                               }(),
                               field()},
                              venueNames);
  ASSERT_EQ(targets.size(), 1u);
  TargetFiles tf = filesFor(kSource, targets[0]);
  EXPECT_EQ(tf.rendered, (Outputs{"/media/clips/Video_Oval Field_1920x90.mp4",
                                  "/media/clips/Video_Oval Field_1920x90_HAP.mov"}));
  ASSERT_EQ(tf.copies.size(), 1u) << "the third screen's name equals the first's";
  EXPECT_EQ(tf.copies[0], (Outputs{"/media/clips/Video_Park Field_1920x90.mp4",
                                   "/media/clips/Video_Park Field_1920x90_HAP.mov"}));
  EXPECT_EQ(
      targets[0].files(kSource),
      (std::vector<std::string>{
          "/media/clips/Video_Oval Field_1920x90.mp4", "/media/clips/Video_Oval Field_1920x90_HAP.mov",
          "/media/clips/Video_Park Field_1920x90.mp4", "/media/clips/Video_Park Field_1920x90_HAP.mov"}));

  // Size names: every screen of the target shares the one file.
  Options sizeNames = venueNames;
  sizeNames.FileNames = FileNaming::Size;
  sizeNames.Format = FileFormat::HAP;
  targets =
      groupTargets(25, {field(), Screen{.Venue = "Park", .Screen = "Field", .W = 1920, .H = 90}}, sizeNames);
  ASSERT_EQ(targets.size(), 1u);
  // With HAP only, the H.264 side is empty and files lists just the HAP file.
  EXPECT_EQ(targets[0].files(kSource), (std::vector<std::string>{"/media/clips/Video_1920x90_HAP.mov"}));
}

TEST(FilesFor, CricketTagsNameTheFilesAcrossVenues) {
  // The same tag at two venues gives one file; the tags differ between screens.
  std::vector<Screen> ticked;
  for (const Screen& s : builtinScreens()) {
    if (s.League == "Cricket") ticked.push_back(s);
  }
  // The built-in catalogue must hold seven cricket screens for the file list below to hold.
  ASSERT_EQ(ticked.size(), 7u);
  const Options job{.Format = FileFormat::MP4,
                    .FileNames = FileNaming::Venue,
                    .ScreenFPS = true,
                    .ScreenLen = true,
                    .Content = ContentKind::Static};
  auto targets = groupTargets(25, ticked, job);
  nameTargets(kSource, targets, 25);
  std::vector<std::string> all;
  for (const target& t : targets) {
    for (const std::string& f : t.files(kSource)) all.push_back(f);
  }
  // Seven screens give five files, because a screen's tag alone names its file even under venue
  // naming. Screens sharing a tag share a file, and none of these names needs a tail.
  EXPECT_EQ(all, (std::vector<std::string>{"/media/clips/Video_TL-1.mp4", "/media/clips/Video_TL-2.mp4",
                                           "/media/clips/Video_TL-3.mp4", "/media/clips/Video_TL-4.mp4",
                                           "/media/clips/Video_TL-5.mp4"}));
}

// The spec joins rate, length, format and extras with middle dots. The rate is the target's own,
// else the source's, else 30, printed with up to three decimals: 30000/1001 reads 29.97 and
// 24000/1001 reads 23.976. A length of 0 or below reads as original length. Timecode and wrap fit
// each add a part.
TEST(TargetSpec, OneLine) {
  struct Case {
    Options o;
    double sourceFPS;
    const char* spec;
  };
  const Case cases[] = {
      {{.FPS = 25, .Duration = 30, .Format = FileFormat::MP4, .TC = true},
       0,
       "25 fps \u00B7 30 s \u00B7 MP4 H.264 \u00B7 timecode on the right channel"},
      {{.Fit = FitMode::Wrap, .Format = FileFormat::HAP},
       30000.0 / 1001,
       "29.97 fps \u00B7 original length \u00B7 HAP \u00B7 seamless edges"},
      {{.Duration = 12.5, .Format = FileFormat::MOV}, 0, "30 fps \u00B7 12.5 s \u00B7 MOV H.264"},
      {{.FPS = 24000.0 / 1001, .Duration = -1, .Format = FileFormat::Both},
       50,
       "23.976 fps \u00B7 original length \u00B7 MP4 + HAP"},
      {{.FPS = 50, .Format = formatOf("")}, 25, "50 fps \u00B7 original length \u00B7 MP4 H.264"},
  };
  for (const Case& c : cases) {
    target t{.Size = {1920, 90}, .Screens = {field()}, .Opt = c.o};
    EXPECT_EQ(t.Spec(c.sourceFPS), c.spec);
  }
}

}  // namespace
}  // namespace gb
