/*
 * Builds the output file names of a job and the render groups behind them, all as text derived
 * from the source path. groupTargets merges screens with equal TargetKey into targets; nameTargets
 * then tries suffix tails on each target in turn, asking target::files (via filesFor, screenBase
 * and pairFor) for its paths until none clash, case-insensitively, with the paths of targets named
 * before it. Spec describes a target in one line and validSize checks a size before encoding.
 * Earlier targets in the list get the plainer names.
 */
#include "output/targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_set>

#include "util/text.h"

namespace gb {

namespace {

// On Windows a drive colon also ends the folder, so "C:clip.mp4" splits into folder "C:" and name
// "clip.mp4".
bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

// The source path's folder (with its final separator, or empty) and the file
// name without its extension. The extension starts at the last "." after the
// last "/" or "\".
struct SourceParts {
  std::string folder;
  std::string stem;
};

// cut is the index just after the last separator; the dot must lie at or after it, so a dot inside
// a folder name never shortens the stem. Example: "a/clip.v2.mp4" gives folder "a/" and stem
// "clip.v2".
SourceParts splitSource(std::string_view source) {
  size_t cut = source.size();
  while (cut > 0 && !isSeparator(source[cut - 1])) --cut;
  std::string_view name = source.substr(cut);
  size_t lastSlash = source.find_last_of("/\\");
  size_t dot = source.rfind('.');
  if (dot != std::string_view::npos && (lastSlash == std::string_view::npos || dot > lastSlash) &&
      dot >= cut) {
    name = source.substr(cut, dot - cut);
  }
  return {std::string(source.substr(0, cut)), std::string(name)};
}

// Both yields two paths from one stem, such as "x.mp4" and "x_HAP.mov"; the other formats leave
// one side empty.
Outputs pairFor(const std::string& stem, FileFormat format) {
  switch (format) {
    case FileFormat::MP4:
      return {stem + ".mp4", ""};
    case FileFormat::MOV:
      return {stem + ".mov", ""};
    case FileFormat::HAP:
      return {"", stem + "_HAP.mov"};
    case FileFormat::Both:
      return {stem + ".mp4", stem + "_HAP.mov"};
  }
  // Reached only for a value outside the enumeration, giving two empty paths.
  return {};
}

// Rounded to thousandths, halves away from zero, in shortest form.
std::string rateText(double fps) { return shortNum(std::round(fps * 1000) / 1000); }

// Compared field by field with the defaulted ==, so FPS and Len must match exactly for two screens
// to share a render.
struct TargetKey {
  int W, H;
  double FPS, Len;
  FileFormat Format;
  bool TC;
  FitMode Fit;
  bool operator==(const TargetKey&) const = default;
};

TargetKey keyOf(const Screen& s, const Options& o, double sourceFPS) {
  return {s.W, s.H, effectiveFPS(o, sourceFPS), o.Duration, o.Format, o.TC, o.Fit};
}

// Decodes the code point starting at s[i] (1 byte for invalid UTF-8).
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  size_t next = i;
  char32_t c = nextCodePoint(s, next);
  len = next - i;
  return c;
}

// Unicode white space, as file names may carry non-breaking and wide blanks.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The front loop decodes forward; the back loop steps back over at most three continuation bytes
// to find the last character's lead byte. Example: "a" followed by C2 A0 backs up from the A0 to
// the C2, decodes two bytes ending at the end, and trims the non-breaking space.
std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len = 1;
    if (!isUnicodeSpace(decodeAt(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len = 1;
    char32_t c = decodeAt(s, start, len);
    if (start + len != s.size()) {  // the last byte is not the end of a whole character
      start = s.size() - 1;
      c = decodeAt(s, start, len);
    }
    if (!isUnicodeSpace(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Bytes from 0x80 upward pass, so UTF-8 letters in names are kept.
bool unsafeChar(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// A run of unsafe bytes becomes a single dash: "a::b" gives "a-b". Space is trimmed before dots
// and blanks, so " .x. " becomes "x".
std::string safeName(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (unsafeChar(text[i])) {
      while (i < text.size() && unsafeChar(text[i])) ++i;
      replaced.push_back('-');
    } else {
      replaced.push_back(text[i++]);
    }
  }
  std::string_view s = trimUnicodeSpace(replaced);
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() > 80) {
    // Cut before a character that does not fit whole: half a character is
    // not valid UTF-8, and file systems and players may refuse the name.
    size_t cut = 80;
    // s[cut] is the 81st byte; while it is a continuation byte the cut moves back to the
    // character's lead byte, so that character is dropped whole.
    for (int k = 0; k < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
    s = s.substr(0, cut);
  }
  return std::string(s);
}

std::string screenBase(std::string_view source, int w, int h, bool venueNames, const Screen& s) {
  SourceParts src = splitSource(source);
  // A screen's name tag wins over everything; the label is used only when venue names are wanted,
  // and w and h come from the caller (the target size), not from the screen.
  if (std::string tag = safeName(s.Name); !tag.empty()) return src.folder + src.stem + "_" + tag;
  if (venueNames) {
    if (std::string label = safeName(s.Label()); !label.empty()) {
      return src.folder + fmt::format("{}_{}_{}x{}", src.stem, label, w, h);
    }
  }
  return src.folder + fmt::format("{}_{}x{}", src.stem, w, h);
}

Outputs OutputFiles(std::string_view source, Size size, const Options& o) {
  SourceParts src = splitSource(source);
  return pairFor(src.folder + fmt::format("{}_{}x{}", src.stem, size.w, size.h) + o.Suffix, o.Format);
}

TargetFiles filesFor(std::string_view source, const target& t) {
  TargetFiles out;
  bool venueNames = t.Opt.FileNames == FileNaming::Venue;
  // Keyed on both paths joined by a newline, so two screens share files only when both paths match
  // byte for byte; the first distinct pair is the one rendered.
  std::unordered_set<std::string> seen;
  bool first = true;
  for (const Screen& s : t.Screens) {
    Outputs pair =
        pairFor(screenBase(source, t.Size.w, t.Size.h, venueNames, s) + t.Opt.Suffix, t.Opt.Format);
    if (!seen.insert(pair.H264 + '\n' + pair.HAP).second) continue;
    if (first) {
      out.rendered = std::move(pair);
      first = false;
    } else {
      out.copies.push_back(std::move(pair));
    }
  }
  return out;
}

double longest(double sourceDuration, const std::vector<target>& targets) {
  double d = 0;
  // A length of 0 or below means the output runs the source's full length.
  for (const target& t : targets) d = std::max(d, t.Opt.Duration > 0 ? t.Opt.Duration : sourceDuration);
  return d;
}

std::vector<std::string> target::files(std::string_view source) const {
  TargetFiles tf = filesFor(source, *this);
  std::vector<std::string> out;
  auto add = [&](const Outputs& o) {
    if (!o.H264.empty()) out.push_back(o.H264);
    if (!o.HAP.empty()) out.push_back(o.HAP);
  };
  add(tf.rendered);
  for (const Outputs& o : tf.copies) add(o);
  return out;
}

std::string target::Spec(double sourceFPS) const {
  std::vector<std::string> parts;
  parts.push_back(rateText(effectiveFPS(Opt, sourceFPS)) + " fps");
  parts.push_back(Opt.Duration > 0 ? shortNum(Opt.Duration) + " s" : "original length");
  switch (Opt.Format) {
    case FileFormat::MP4:
      parts.push_back("MP4 H.264");
      break;
    case FileFormat::MOV:
      parts.push_back("MOV H.264");
      break;
    case FileFormat::HAP:
      parts.push_back("HAP");
      break;
    case FileFormat::Both:
      parts.push_back("MP4 + HAP");
      break;
  }
  if (Opt.TC) parts.push_back("timecode on the right channel");
  if (Opt.Fit == FitMode::Wrap) parts.push_back("seamless edges");
  std::string line;
  for (const std::string& part : parts) {
    // Parts are joined with a middle dot between blanks.
    if (!line.empty()) line += " \u00B7 ";
    line += part;
  }
  return line;
}

// keys and out are kept index-aligned; a linear search finds a screen's group, and the group keeps
// the options of its first screen.
std::vector<target> groupTargets(double sourceFPS, const std::vector<Screen>& screens, const Options& job) {
  std::vector<target> out;
  std::vector<TargetKey> keys;
  for (const Screen& s : screens) {
    if (!s.appliesTo(name(job.Content))) continue;
    Options o = screenOptions(s, job);
    TargetKey key = keyOf(s, o, sourceFPS);
    size_t i = 0;
    while (i < keys.size() && !(keys[i] == key)) ++i;
    if (i < keys.size()) {
      out[i].Screens.push_back(s);
    } else {
      keys.push_back(std::move(key));
      out.push_back(target{.Size = {s.W, s.H}, .Screens = {s}, .Opt = std::move(o)});
    }
  }
  return out;
}

void nameTargets(std::string_view source, std::vector<target>& targets, double sourceFPS) {
  std::set<std::string> used;
  for (target& t : targets) {
    const std::string head = t.Opt.Suffix;
    const std::string rate = "_" + rateText(effectiveFPS(t.Opt, sourceFPS)) + "fps";
    // Tails grow step by step, such as "", "_25fps", "_25fps_30s"; the seamless tail extends the
    // last of these for wrapped fits.
    std::vector<std::string> tails = {"", rate, rate + "_" + shortNum(t.Opt.Duration) + "s"};
    if (t.Opt.Fit == FitMode::Wrap) tails.push_back(tails.back() + "_seamless");
    // Each numbered tail extends the one before it, giving "…_2", then "…_2_3".
    for (int k = 2; k <= 99; ++k) tails.push_back(tails.back() + "_" + std::to_string(k));

    std::vector<std::string> files;
    bool clash = true;
    for (const std::string& tail : tails) {
      t.Opt.Suffix = head + tail;
      files = t.files(source);
      // Every path, copies included, is checked against the lowercased paths already claimed, so
      // names differing only in case still clash.
      clash = std::any_of(files.begin(), files.end(),
                          [&](const std::string& f) { return used.contains(toLower(f)); });
      if (!clash) break;
    }
    // No tail was free: the suffix goes back to the target's own, its files are not claimed, and
    // NameError names the first plain file.
    if (clash) {
      // Sharing would make two renders write one file; this one is not made.
      t.Opt.Suffix = head;
      std::vector<std::string> plain = t.files(source);
      t.NameError =
          fmt::format("more than 100 files of this job would be named {}; give its screens their own names",
                      plain.empty() ? std::string() : std::string(pathBase(plain.front())));
      continue;
    }
    for (const std::string& f : files) used.insert(toLower(f));
  }
}

Status validSize(Size s, FileFormat format) {
  // Example: 1918x1080 passes here but fails the HAP check below, since 1918 is not divisible by
  // 4.
  if (s.w < 16 || s.h < 16 || s.w > 32768 || s.h > 8192 || s.w % 2 != 0 || s.h % 2 != 0) {
    return fail(ErrorKind::Invalid, "{}x{} isn't a usable size (use even numbers, at least 16)", s.w, s.h);
  }
  if (writesHAP(format) && (s.w % 4 != 0 || s.h % 4 != 0)) {
    return fail(ErrorKind::Invalid, "HAP needs sizes divisible by 4; {}x{} isn't", s.w, s.h);
  }
  return {};
}

}  // namespace gb
