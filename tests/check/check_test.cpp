// The delivery check on files the program makes and on files damaged the
// ways venues meet them. Every file here is written by the real encoders and
// read back by the real ffmpeg.
#include "check/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "check/ltc_scan.h"
#include "common/clips.h"
#include "common/procs.h"
#include "output/encode.h"
#include "output/ltc.h"
#include "output/options.h"
#include "output/targets.h"
#include "process/child.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using check::Expect;
using check::FileCheck;

// 320 × 180 at 25 fps with stereo sound, 3 s: longer than every output made
// from it, so no output needs the source looped.
VideoInfo source() {
  VideoInfo v;
  v.path =
      test::clip("check-src-320x180.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=3", "-f", "lavfi",
                                           "-i", "sine=f=440:d=3", "-ac", "2", "-c:v", "libx264", "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  v.name = fs::path(v.path).filename().string();
  v.width = 320;
  v.height = 180;
  v.fps = 25;
  v.duration = 3;
  v.hasAudio = true;
  return v;
}

Options options(const std::string& format, double fps, double length, const std::string& tcStart) {
  Options o;
  o.Fit = FitMode::Center;
  o.Format = formatOf(format);
  o.FPS = fps;
  o.Duration = length;
  o.BitrateMbps = 2;
  o.TC = !tcStart.empty();
  o.TCStart = tcStart;
  o.Suffix = o.TC ? "_TC" : "";
  return o;
}

// Encodes one target into `dir`; returns its files (H.264 first).
std::vector<std::string> make(const std::string& dir, Size size, const Options& o) {
  VideoInfo src = source();
  Outputs files = OutputFiles(dir + "/promo.mp4", size, o);
  auto st = Encode({}, test::ffmpegPath(), src, size, nullptr, o, files);
  EXPECT_TRUE(st) << st.error().message;
  std::vector<std::string> out;
  for (const std::string* p : {&files.H264, &files.HAP}) {
    if (!p->empty()) out.push_back(*p);
  }
  return out;
}

FileCheck checked(const std::string& path, const Expect& e) {
  auto c = check::checkFile(test::ffmpegPath(), test::ffmpegPath(), path, e);
  EXPECT_TRUE(c);
  return c ? *c : FileCheck{};
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

struct MadeCase {
  const char* name;
  Size size;
  std::string format;
  double fps;
  double length;
  std::string tcStart;  // empty: no timecode
  std::string ltc;      // the summary's timecode range; empty without timecode
};

void PrintTo(const MadeCase& c, std::ostream* os) { *os << c.name; }

class MadeFiles : public testing::TestWithParam<MadeCase> {};

// Every file the encoders make passes, and the timecode is read to its last
// frame: the ranges below end on the frame that finishes with the sound.
TEST_P(MadeFiles, PassTheCheck) {
  const MadeCase& c = GetParam();
  Options o = options(c.format, c.fps, c.length, c.tcStart);
  auto files = make(test::tempDir(std::string("check-made-") + c.name), c.size, o);
  ASSERT_FALSE(files.empty());
  for (const std::string& f : files) {
    FileCheck r = checked(f, check::expectRendered(f, c.size, o, source()));
    EXPECT_TRUE(r.passed) << f << ": " << joined(r.differences);
    EXPECT_TRUE(r.summary.starts_with(fmt::format("Checked: {} × {} · ", c.size.w, c.size.h))) << r.summary;
    if (!c.ltc.empty()) {
      EXPECT_TRUE(r.summary.ends_with(" · LTC " + c.ltc)) << r.summary;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MadeFiles,
    testing::Values(
        MadeCase{"mp4_25", {400, 40}, "mp4", 25, 2, "", ""},
        // Across a drop-frame minute: 00:01:00:00 and :01 don't exist. The
        // sound ends 2 s in, inside the 60th timecode frame.
        MadeCase{
            "mov_2997_dropframe", {400, 40}, "mov", 29.97, 2, "00:00:59:28", "00:00:59;28 to 00:01:01;28"},
        // Across midnight, counted at 25 a second.
        MadeCase{"hap_50_midnight", {64, 16}, "hap", 50, 2, "23:59:59:10", "23:59:59:10 to 00:00:01:09"},
        MadeCase{"both_5994", {400, 40}, "both", 59.94, 1, "10:00:00:00", "10:00:00;00 to 10:00:00;28"},
        MadeCase{"mp4_60", {400, 40}, "mp4", 60, 1, "10:00:00:00", "10:00:00:00 to 10:00:00:29"}),
    [](const testing::TestParamInfo<MadeCase>& i) { return std::string(i.param.name); });

TEST(MadeFiles, LongRibbonLine) {
  Options o = options("mp4", 50, 1, "10:00:00:00");
  auto files = make(test::tempDir("check-13408"), {13408, 80}, o);
  ASSERT_EQ(files.size(), 1u);
  FileCheck r = checked(files[0], check::expectRendered(files[0], {13408, 80}, o, source()));
  EXPECT_TRUE(r.passed) << joined(r.differences);
  EXPECT_EQ(r.summary,
            "Checked: 13408 × 80 · 50 fps · 50 frames · H.264 Main 6.0 · AAC 48 kHz stereo · "
            "LTC 10:00:00:00 to 10:00:00:24");
}

// libltc hands out a frame only at the transition after it, and AAC adds
// silence after the end: both used to lose the last timecode frame.
TEST(LtcScan, ReadsToTheLastFrame) {
  auto dir = test::tempDir("check-ltcscan");
  ASSERT_TRUE(WriteLTC(dir + "/ltc.pcm", "10:00:00:00", 25, 1));  // 26 frames
  std::ifstream in(dir + "/ltc.pcm", std::ios::binary);
  std::vector<int16_t> s(26 * 1920);
  in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
  ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(s.size() * 2));
  for (size_t silence : {size_t{0}, size_t{2048}, size_t{60000}}) {
    std::vector<int16_t> all = s;
    all.resize(s.size() + silence, 0);
    check::LtcScan scan(1920);
    for (size_t at = 0; at < all.size(); at += 1000)
      scan.write(std::span<const int16_t>(all).subspan(at, std::min<size_t>(1000, all.size() - at)));
    auto frames = scan.finish();
    ASSERT_EQ(frames.size(), 26u) << "silence " << silence;
    EXPECT_EQ(frames.front().label, (Timecode{10, 0, 0, 0}));
    EXPECT_EQ(frames.back().label, (Timecode{10, 0, 1, 0}));
    EXPECT_EQ(frames.front().start, 0);
  }
}

// ---- Damaged files -------------------------------------------------------

// The good file every damage starts from, and its stand-alone check.
const Options kGood = options("mp4", 50, 2, "10:00:00:00");
const std::vector<std::string> kCheckArgs = {"--size",     "400x40",     "--fps",      "50",
                                             "--length",   "2",          "--format",   "mp4",
                                             "--timecode", "--tc-start", "10:00:00:00"};

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y", "-v", "error"};
  a.insert(a.end(), args.begin(), args.end());
  auto r = runCapture(test::ffmpegPath(), a);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message);
}

struct Damage {
  const char* name;
  // Makes the damaged file at `out` from the good file `good` in `dir`.
  std::function<void(const std::string& dir, const std::string& good, const std::string& out)> make;
  std::string want;  // the first difference
  bool only = true;  // and the only one
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class Damaged : public testing::TestWithParam<Damage> {};

TEST_P(Damaged, GiveTheirOwnDifferenceAndExitOne) {
  const Damage& d = GetParam();
  static const std::string good = make(test::tempDir("check-good"), {400, 40}, kGood).at(0);
  auto dir = test::tempDir(std::string("check-damaged-") + d.name);
  std::string bad = dir + "/bad.mp4";
  d.make(dir, good, bad);
  if (HasFatalFailure()) return;

  Expect e = check::expectRendered(good, {400, 40}, kGood, source());
  FileCheck r = checked(bad, e);
  EXPECT_FALSE(r.passed);
  ASSERT_FALSE(r.differences.empty());
  if (d.only) {
    EXPECT_EQ(r.differences, std::vector<std::string>{d.want});
  } else {
    EXPECT_TRUE(r.differences.front().starts_with(d.want)) << joined(r.differences);
  }

  std::vector<std::string> args = {"--check", bad};
  args.insert(args.end(), kCheckArgs.begin(), kCheckArgs.end());
  auto run = runCapture(GB_BINARY, args);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 1) << run->out << run->err;
  EXPECT_NE(run->out.find("✗ bad.mp4: " + d.want), std::string::npos) << run->out;
}

INSTANTIATE_TEST_SUITE_P(
    Venues, Damaged,
    testing::Values(
        Damage{"one_frame_short",
               [](auto&, auto& good, auto& out) {
                 ffmpeg({"-i", good, "-map", "0:v", "-map", "0:a", "-c", "copy", "-frames:v", "99", out});
               },
               "99 frames, the screen expects 100 (2 s at 50 fps)"},
        Damage{"rate_25_for_50",
               [](auto& dir, auto&, auto& out) {
                 auto f = make(dir, {400, 40}, options("mp4", 25, 2, "10:00:00:00"));
                 fs::rename(f.at(0), out);
               },
               "25 fps, the screen expects 50 fps"},
        Damage{"no_timecode_track",
               [](auto&, auto& good, auto& out) {
                 ffmpeg({"-i", good, "-map", "0:v", "-map", "0:a", "-c", "copy", "-write_tmcd", "0", out});
               },
               "no timecode track, the screen expects one starting at 10:00:00:00"},
        Damage{"ltc_one_frame_late",
               [](auto& dir, auto&, auto& out) {
                 // The signal starts a frame late; the track is set back to
                 // the asked start, so only the signal is wrong.
                 auto f = make(dir, {400, 40}, options("mp4", 50, 2, "10:00:00:01"));
                 ffmpeg({"-i", f.at(0), "-map", "0:v", "-map", "0:a", "-c", "copy", "-timecode",
                         "10:00:00:00", out});
               },
               "the timecode starts at 10:00:00:01, the screen expects 10:00:00:00 (1 frame late)"},
        Damage{"silent_right_channel",
               [](auto&, auto& good, auto& out) {
                 ffmpeg({"-i", good, "-map", "0:v", "-map", "0:a", "-c:v", "copy", "-af",
                         "pan=stereo|c0=c0|c1=0*c1", "-c:a", "aac", "-b:a", "320k", out});
               },
               "the right channel is silent: no timecode on it"},
        // As a looped source once left it: sound and timecode stop early.
        Damage{"sound_short",
               [](auto&, auto& good, auto& out) {
                 ffmpeg({"-i", good, "-t", "1", "-i", good, "-map", "0:v", "-map", "1:a", "-c", "copy", out});
               },
               "the sound ends at 1.0", false},
        Damage{"wrong_size",
               [](auto& dir, auto&, auto& out) {
                 auto f = make(dir, {384, 40}, kGood);
                 fs::rename(f.at(0), out);
               },
               "384 × 40, the screen expects 400 × 40"},
        Damage{"truncated",
               [](auto&, auto& good, auto& out) {
                 std::ifstream in(good, std::ios::binary);
                 std::string all((std::istreambuf_iterator<char>(in)), {});
                 std::ofstream(out, std::ios::binary) << all.substr(0, all.size() * 6 / 10);
               },
               "the file is cut short: its last ", false}),
    [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST(StandAlone, PassesAGoodFileAndRefusesBadArguments) {
  std::string good = make(test::tempDir("check-cli-good"), {400, 40}, kGood).at(0);
  std::vector<std::string> args = {"--check", good};
  args.insert(args.end(), kCheckArgs.begin(), kCheckArgs.end());
  auto run = runCapture(GB_BINARY, args);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->out << run->err;
  EXPECT_TRUE(
      run->out.starts_with("promo_400x40_TC.mp4: Checked: 400 × 40 · 50 fps · 100 frames · H.264 Main "))
      << run->out;
  EXPECT_NE(run->out.find(" · LTC 10:00:00:00 to 10:00:01:24\n"), std::string::npos) << run->out;
  // A size is read as the render reads it ("+" signs, an upper-case X).
  args[std::find(args.begin(), args.end(), "--size") - args.begin() + 1] = "+400X+40";
  auto same = runCapture(GB_BINARY, args);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 0) << same->out << same->err;

  const std::vector<std::vector<std::string>> bad = {
      {"--check"},
      {"--check", good},
      {"--check", good, "--size", "400"},
      {"--check", good, "--size", "400x40", "--fps"},
      {"--check", good, "--size", "400x40", "--fps", "fifty"},
      {"--check", good, "--size", "400x40", "--format", "avi"},
      {"--check", good, "--size", "400x40", "--timecode", "--tc-start", "25:00:00:00"},
      {"--check", good, "--size", "400x40", "--tc-start", "10:00:00:00"},
      {"--check", good, "--size", "400x40", "--what"},
      {"--check", good + ".gone", "--size", "400x40"},
  };
#ifndef _WIN32
  // Not a plain file: refused without being opened, which would never end.
  std::string fifo = test::tempDir("check-cli-fifo") + "/promo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = runCapture(GB_BINARY, {"--check", fifo, "--size", "400x40"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 1);
  EXPECT_EQ(f->out, "✗ promo.mp4: this isn't a plain file\n");
#endif
  for (const auto& a : bad) {
    auto r = runCapture(GB_BINARY, a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 2) << a.back() << ": " << r->out << r->err;
    EXPECT_FALSE(r->err.empty()) << a.back();
  }
}

}  // namespace
}  // namespace gb
