// The render options of a job, and of one output target once a screen's own
// delivery spec has been applied.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/screen.h"
#include "util/json.h"
#include "util/result.h"

namespace gb {

// The settings below travel as text (request JSON, the command line, saved
// screens, replies to the page). Each has one table of spellings: the text is
// read into the enum where it enters and printed from it where it leaves, so
// no code in between compares spellings.

// The tile layout mode. Auto lets ResolveMode choose; a resolved mode is
// never Auto.
enum class FitMode { Auto, Center, Cut, Wrap, Smart };
// The file type: H.264 in MP4 or MOV, HAP in MOV, or MP4 and HAP.
enum class FileFormat { MP4, MOV, HAP, Both };
// What names a screen's files: its size only, or its venue and name too.
enum class FileNaming { Size, Venue };
// Which files carry timecode: as each screen asks, all, or none.
enum class TimecodeFor { Screen, All, Off };
// The kind of source a job has.
enum class ContentKind { Static, Scrolling };

template <class E>
struct Spelling {
  E value;
  std::string_view text;
};

inline constexpr Spelling<FitMode> kFitSpellings[] = {{FitMode::Auto, "auto"},
                                                      {FitMode::Cut, "cut"},
                                                      {FitMode::Wrap, "wrap"},
                                                      {FitMode::Smart, "smart"},
                                                      {FitMode::Center, "center"}};
inline constexpr Spelling<FileFormat> kFormatSpellings[] = {
    {FileFormat::MP4, "mp4"}, {FileFormat::MOV, "mov"}, {FileFormat::HAP, "hap"}, {FileFormat::Both, "both"}};
inline constexpr Spelling<FileNaming> kNamingSpellings[] = {{FileNaming::Size, "size"},
                                                            {FileNaming::Venue, "venue"}};
inline constexpr Spelling<TimecodeFor> kTimecodeSpellings[] = {
    {TimecodeFor::Screen, "screen"}, {TimecodeFor::All, "all"}, {TimecodeFor::Off, "off"}};
inline constexpr Spelling<ContentKind> kContentSpellings[] = {{ContentKind::Static, "static"},
                                                              {ContentKind::Scrolling, "scrolling"}};

// The value spelt exactly `text` (case-sensitive), if any. Where a setting
// enters, an unknown spelling is either refused with a message (the command
// line, the delivery check) or given the setting's catch-all meaning (a job
// request's options: fitOf and the others below).
template <class E, size_t N>
constexpr std::optional<E> spelt(const Spelling<E> (&table)[N], std::string_view text) {
  for (const auto& s : table)
    if (s.text == text) return s.value;
  return std::nullopt;
}

// The spellings as a list for a message: "mp4, mov, hap or both".
template <class E, size_t N>
std::string spellingList(const Spelling<E> (&table)[N]) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += table[i].text;
  }
  return out;
}

std::string_view name(FitMode v);
std::string_view name(FileFormat v);
std::string_view name(FileNaming v);
std::string_view name(TimecodeFor v);
std::string_view name(ContentKind v);

// How a job request reads each setting: the exact spelling, or else the
// setting's catch-all, which the page and stored requests rely on: a fit
// that names no mode is Auto (the page sends "auto"), a format other than
// the four is MP4, file names other than "venue" are Size, a timecode other
// than "all" or "off" is per screen (the page sends "screen"), and a content
// other than "scrolling" is Static.
FitMode fitOf(std::string_view text);
FileFormat formatOf(std::string_view text);
FileNaming fileNamesOf(std::string_view text);
TimecodeFor timecodeOf(std::string_view text);
ContentKind contentOf(std::string_view text);

// The files one encode writes in `f`: an H.264 file, a HAP file, or both.
constexpr bool writesH264(FileFormat f) { return f != FileFormat::HAP; }
constexpr bool writesHAP(FileFormat f) { return f == FileFormat::HAP || f == FileFormat::Both; }

struct Options {
  double FPS = 0;            // "fps": 0 or less = the source's rate (30 when it has none)
  double Duration = 0;       // "duration": seconds; 0 or less = the source's length, unlooped
  FitMode Fit = FitMode::Auto;                 // "fit"
  std::string Background{};                    // "background": "#RRGGBB"
  double BitrateMbps = 0;                      // "bitrateMbps": H.264 rate; 0 or less = 10
  FileFormat Format = FileFormat::MP4;         // "format"
  FileNaming FileNames = FileNaming::Size;     // "fileNames"
  bool ScreenFPS = false;                      // "screenFps": a screen's own frame rate overrides FPS
  bool ScreenLen = false;                      // "screenLen": a screen's own length overrides Duration
  TimecodeFor Timecode = TimecodeFor::Screen;  // "timecode"
  std::string TCStart{};                       // "tcStart": first frame's timecode; empty = 00:00:00:00
  ContentKind Content = ContentKind::Static;   // "content"
  bool TC = false;           // not in JSON: this target's files carry linear timecode
  std::string Suffix{};      // not in JSON: added to file names before the extension

  bool operator==(const Options&) const = default;
};

// Every JSON key, in field order; TC and Suffix are never written.
Json toJson(const Options& o);

// Lenient reading (keys without regard to case, missing keys leave fields as
// they were, wrong types are errors); TC and Suffix are never read. The
// settings are read with fitOf, formatOf and the others above.
Status fromJson(const Json& j, Options& out);

// The frame rate a target renders at: its FPS when above 0, else the
// source's rate when above 0, else 30.
double effectiveFPS(const Options& o, double sourceFPS);

// The options that screen `s` gets from the job's options `job`: its own
// rate, length and file type where the job lets them override, its
// timecode, "wrap" for scrolling content, and the "_TC" suffix.
Options screenOptions(const Screen& s, const Options& job);

}  // namespace gb
