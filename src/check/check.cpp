/*
 * Checks a video file against what a screen expects, and reports each mismatch as a readable
 * phrase. readBack gathers the facts into a ReadBack in three steps: it parses ffmpeg's text
 * description with the shared regular expressions, reads the container, then decodes the whole
 * file once to count frames and scan both sound channels for linear timecode. compare sets that
 * ReadBack against an Expect and lists the differences, each worded as what was found followed by
 * what was wanted. checkFile ties the two together. The expectRendered, expectStripped,
 * expectPreview, expectFromJson and runCheckCLI entry points each build an Expect for their own
 * caller.
 */
#include "check/check.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>

#include "analysis/probe.h"
#include "check/container.h"
#include "output/ltc.h"
#include "output/options.h"
#include "process/ffmpeg_run.h"
#include "util/text.h"

namespace gb::check {

namespace {

// The expressions are compiled once and shared by describe and DecodeLog; every capture group is
// read positionally by the PartialMatch calls, so adding or reordering a group shifts every
// argument after it.
struct Patterns {
  RE2 input{R"(Input #0, ([^ ]+), from)"};
  RE2 video{
      R"(Stream #[^\n]*Video: ([a-z0-9_]+)(?: \(([^)/]+)\))?[^\n]*?, ([a-z0-9_]+)(?:\(([^)]*)\))?, (\d+)x(\d+))"};
  RE2 fps{R"(Stream #[^\n]*Video: [^\n]*, (\d+(?:\.\d+)?) fps)"};
  RE2 audio{R"(Stream #[^\n]*Audio: ([a-z0-9_]+)[^\n]*?, (\d+) Hz, ([^,\n]+))"};
  RE2 timecode{R"(timecode\s*: (\S+))"};
  RE2 complaint{R"(^(?:\[[^\]]* @ [^\]]*\] )?(.*)$)"};

  // A pattern that fails to compile would make every check fail silently, so construction aborts
  // the program instead of carrying on.
  Patterns() {
    for (const RE2* re : {&input, &video, &fps, &audio, &timecode, &complaint}) {
      if (!re->ok()) {
        std::fprintf(stderr, "bad check pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

// The function-local static builds the patterns on first use, and C++ makes that first
// construction thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Succeeds only when the whole of `s` is a number, so "25 fps" or an empty string is rejected
// rather than read as 25 or 0.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// What ffmpeg's description of the file says.
Status describe(const std::string& ffmpeg, const std::string& path, ReadBack& r) {
  // Run with an input and no output, ffmpeg prints the stream description on its error output and
  // exits with a failure; the exit status is therefore ignored, and the text is what gets parsed.
  auto run = FFmpegRun::start({}, ffmpeg, {"-hide_banner", "-i", path},
                              {.output = RunOutput::Text, .keepErrors = true});
  if (!run) return std::unexpected(run.error());
  std::string text = run->readAll();
  run->finish();
  text += run->errorOutput();
  const Patterns& p = patterns();
  re2::StringPiece in(text);
  re2::StringPiece fmtName, codec, profile, pix, paren, w, h;
  // The video stream line must match and both sides of its size must parse; without those nothing
  // later can be checked. The file's failure is then narrowed down by known phrases in ffmpeg's
  // text.
  if (!RE2::PartialMatch(in, p.video, &codec, &profile, &pix, &paren, &w, &h) ||
      !parseNumber(std::string_view(w.data(), w.size()), r.size.w) ||
      !parseNumber(std::string_view(h.data(), h.size()), r.size.h)) {
    if (text.find("No such file") != std::string::npos)
      return fail(ErrorKind::NotFound, "can't find that file");
    if (text.find("moov atom not found") != std::string::npos)
      return fail(ErrorKind::Invalid,
                  "the file can't be opened: it is cut short or damaged (no movie header)");
    return fail(ErrorKind::Invalid, "the file can't be opened as a video");
  }
  // This is ffmpeg's own demuxer name; readBack replaces it with "MOV" or "MP4" when the container
  // reader recognises an ISO file.
  if (RE2::PartialMatch(in, p.input, &fmtName)) r.container = std::string(fmtName);
  r.codec = std::string(codec);
  r.profile = std::string(profile);
  r.pixFmt = std::string(pix);
  // "(tv, smpte170m, progressive)": range, colour, field order in any mix.
  std::string_view rest(paren.data(), paren.size());
  // Each ", "-separated part is sorted: "tv" or "pc" sets the range, field-order words are
  // dropped, and anything else becomes the colour, with a later part overwriting an earlier one.
  while (!rest.empty()) {
    size_t comma = rest.find(", ");
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    if (part == "tv" || part == "pc") {
      r.range = std::string(part);
    } else if (part != "progressive" && part.find(" first") == std::string_view::npos) {
      r.colour = std::string(part);
    }
  }
  re2::StringPiece rate;
  // A missing or unparsable rate leaves r.fps as it was, and compare then treats a zero rate as
  // unknown.
  if (RE2::PartialMatch(in, p.fps, &rate)) parseNumber(std::string_view(rate.data(), rate.size()), r.fps);
  re2::StringPiece acodec, hz, ch;
  if (RE2::PartialMatch(in, p.audio, &acodec, &hz, &ch)) {
    r.hasAudio = true;
    r.audioCodec = std::string(acodec);
    parseNumber(std::string_view(hz.data(), hz.size()), r.sampleRate);
    r.channels = std::string(trimSpace(std::string_view(ch.data(), ch.size())));
  }
  re2::StringPiece tc;
  if (RE2::PartialMatch(in, p.timecode, &tc)) r.tmcd = std::string(tc);
  return {};
}

// Reads ffmpeg's error output of the decoding run: "-progress" lines
// (key=value) and the decoder's complaints.
class DecodeLog {
 public:
  // Chunks arrive cut at arbitrary points, so text is kept until a newline completes a line. A run
  // of more than 4096 bytes with no newline is thrown away so that the buffer stays bounded.
  void write(std::string_view chunk) {
    partial_ += chunk;
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      line(trimSpace(std::string_view(partial_).substr(0, nl)));
      partial_.erase(0, nl + 1);
    }
    if (partial_.size() > 4096) partial_.clear();
  }
  int64_t frames = 0;
  std::string complaint;

 private:
  // A "-progress" line is key=value with no blank; each "frame=" line overwrites the count, so the
  // last report wins. Every other line is a candidate complaint, and only the first one is kept.
  void line(std::string_view l) {
    if (l.empty()) return;
    size_t eq = l.find('=');
    bool progress = eq != std::string_view::npos && l.find(' ') == std::string_view::npos;
    if (progress) {
      if (l.substr(0, eq) == "frame") parseNumber(l.substr(eq + 1), frames);
      return;
    }
    if (!complaint.empty()) return;
    re2::StringPiece msg;
    // The pattern removes a leading "[name @ address] " tag, and trailing full stops are cut off
    // so the message can sit inside the report's own sentence.
    if (RE2::FullMatch(re2::StringPiece(l.data(), l.size()), patterns().complaint, &msg))
      complaint = std::string(trimSpace(std::string_view(msg.data(), msg.size())));
    while (complaint.ends_with('.')) complaint.pop_back();
  }
  std::string partial_;
};

// One ffmpeg run over the whole file: the picture decoded and thrown away
// (only counted), the sound decoded to 16-bit stereo at 48 kHz on stdout.
Status decode(const std::string& program, const std::string& path, double ltcFps, std::stop_token stop,
              ReadBack& r) {
  // The picture goes to the null muxer and is only counted. Passthrough timing stops ffmpeg from
  // duplicating or dropping frames, which would distort the count.
  std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:2",
      // The picture is only counted: the
      // deblocking filter changes no frame count.
      "-skip_loop_filter", "all", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "null", "-"};
  // The sound goes to stdout as raw interleaved little-endian 16-bit pairs, left first, which is
  // the layout the read loop below depends on.
  if (r.hasAudio) {
    for (const char* a :
         {"-map", "0:a:0", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2", "-f", "s16le", "pipe:1"})
      args.emplace_back(a);
  }
  // The progress lines share the error output with the complaints; both are
  // read as they come (a damaged long file can say a lot).
  DecodeLog log;
  auto run = FFmpegRun::start(
      stop, program, args,
      {.output = RunOutput::Frames, .onErrors = [&log](std::string_view chunk) { log.write(chunk); }});
  if (!run) return std::unexpected(run.error());

  // A negative ltcFps means "use the file's own rate", and zero means no timecode scan at all; in
  // that case both scanners stay empty.
  if (ltcFps < 0) ltcFps = r.fps;
  LtcRate rate = ltcRateFor(ltcFps);
  // Samples per timecode frame at 48 kHz; at a real rate of 25 this is 1920.
  double perFrame = 48000.0 / rate.real;
  std::optional<LtcScan> left, right;
  if (ltcFps != 0) {
    left.emplace(perFrame);
    right.emplace(perFrame);
  }
  std::vector<uint8_t> buf(1 << 16);
  std::vector<int16_t> l, rt;
  int64_t samples = 0;
  size_t carry = 0;  // bytes of a partial sample pair kept at the front
  for (bool more = true; more;) {
    // New bytes land after the `carry` leftover bytes, so a sample pair split across two reads is
    // joined up again.
    size_t got = run->readSome(std::span<uint8_t>(buf).subspan(carry));
    if (got == 0) break;
    more = got == buf.size() - carry;  // a short read is the end of the stream
    // For example, with carry 0 and 65535 bytes read, this gives 16383 pairs, and the last 3 bytes
    // move to the front as the next carry.
    size_t n = carry + got;
    size_t pairs = n / 4;
    l.resize(pairs);
    rt.resize(pairs);
    for (size_t i = 0; i < pairs; ++i) {
      const uint8_t* b = buf.data() + 4 * i;
      // The low byte comes first; the OR yields 0 to 65535, and the cast reinterprets that value
      // as a signed sample.
      l[i] = static_cast<int16_t>(b[0] | b[1] << 8);
      rt[i] = static_cast<int16_t>(b[2] | b[3] << 8);
    }
    samples += static_cast<int64_t>(pairs);
    if (right) {
      left->write(l);
      right->write(rt);
    }
    carry = n - pairs * 4;
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(pairs * 4),
              buf.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
  }
  const RunEnd& end = run->finish();
  // A cancelled run returns only the cancellation, so a half-read file is never reported as
  // damaged.
  if (stop.stop_requested()) return failCancelled();
  // This flushes a final line that arrived without a newline, so its frame count or complaint is
  // not lost.
  log.write("\n");
  r.frames = log.frames;
  r.decodeError = log.complaint;
  if (!end.ok() && r.decodeError.empty()) {
    // A decoder that was killed or stopped for making no progress said
    // nothing about why: its run's own message does.
    if (end.signal != 0 || end.stalled) {
      r.decodeError = run->status("ffmpeg failed").error().message;
    } else {
      r.decodeError = fmt::format("ffmpeg ended with status {}", end.exitStatus);
    }
  }
  // Counted from the pairs actually received, so sound that ends early shows up as a short
  // duration.
  r.audioSeconds = static_cast<double>(samples) / 48000.0;
  if (right) {
    r.leftPeak = left->peak();
    r.rightPeak = right->peak();
    r.ltcLeft = left->finish();
    r.ltcRight = right->finish();
  }
  return {};
}

// The lowest H.264 level that allows `size` at `fps` (levels as 10 × the
// number: 40 = 4.0), from the limits on frame size in macroblocks, on each
// side (the square root of 8 × the frame size) and on macroblocks a second.
int neededLevel(gb::Size size, double fps) {
  struct Limit {
    int level;
    double mbps, fs;
  };
  static constexpr std::array<Limit, 19> kLimits{{
      {10, 1485, 99},        {11, 3000, 396},       {12, 6000, 396},        {13, 11880, 396},
      {20, 11880, 396},      {21, 19800, 792},      {22, 20250, 1620},      {30, 40500, 1620},
      {31, 108000, 3600},    {32, 216000, 5120},    {40, 245760, 8192},     {41, 245760, 8192},
      {42, 522240, 8704},    {50, 589824, 22080},   {51, 983040, 36864},    {52, 2073600, 36864},
      {60, 4177920, 139264}, {61, 8355840, 139264}, {62, 16711680, 139264},
  }};
  // Worked example: 1920 × 1080 gives 120 × 68 macroblocks, so fs is 8160. At 25 fps that is
  // 204000 a second, and the first row it fits is 40; at 50 fps it is 408000, which skips 40 and
  // 41 and lands on 42. Zero means no row fits.
  double wm = std::ceil(size.w / 16.0), hm = std::ceil(size.h / 16.0), fs = wm * hm;
  for (const Limit& l : kLimits) {
    double side = std::sqrt(8 * l.fs);
    if (fs <= l.fs && wm <= side && hm <= side && fs * fps <= l.mbps) return l.level;
  }
  return 0;
}

// The level is stored as ten times its value, so 42 prints as "4.2".
std::string levelText(int level) { return fmt::format("{}.{}", level / 10, level % 10); }

std::string rateText(double fps) { return shortNum(std::round(fps * 1000) / 1000); }

std::string tcText(const Timecode& t, bool drop) {
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", t.hours, t.minutes, t.seconds, drop ? ';' : ':', t.frames);
}

// The label after `t` in a count of `nominal` frames a second.
Timecode nextLabel(Timecode t, int nominal, bool drop) {
  if (++t.frames < nominal) return t;
  t.frames = 0;
  if (++t.seconds == 60) {
    t.seconds = 0;
    if (++t.minutes == 60) {
      t.minutes = 0;
      t.hours = (t.hours + 1) % 24;
    }
    if (drop && t.minutes % 10 != 0) t.frames = 2;
  }
  return t;
}

// Frames counted from 00:00:00:00 to `t`.
int64_t frameNumber(const Timecode& t, const LtcRate& rate) {
  // Drop-frame removes two labels for every minute except each tenth one. For example, 00:01:00;02
  // at a nominal 30 is 1802 minus 2, which is frame 1800, one frame after 00:00:59;29 (frame
  // 1799).
  int64_t m = 60 * t.hours + t.minutes;
  int64_t n = rate.nominal * (60 * m + t.seconds) + t.frames;
  if (rate.dropFrame) n -= 2 * (m - m / 10);
  return n;
}

std::string bytesText(int64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  if (n < 1000000) return fmt::format("{:.1f} kB", static_cast<double>(n) / 1e3);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1e6);
}

std::string secondsText(double s) { return fmt::format("{:.2f} s", s); }

std::string framesWord(int64_t n) { return fmt::format("{} frame{}", n, n == 1 || n == -1 ? "" : "s"); }

std::string containerName(const ReadBack& r) { return r.container.empty() ? "unknown" : r.container; }

std::string codecName(const std::string& c) {
  if (c == "h264") return "H.264";
  if (c == "hap") return "HAP";
  return c;
}

std::string audioName(const std::string& c) {
  if (c == "aac") return "AAC";
  if (c == "pcm_s24le") return "PCM 24-bit";
  if (c == "pcm_s16le") return "PCM 16-bit";
  return c;
}

std::string formatName(FileFormat f) {
  switch (f) {
    case FileFormat::MP4:
      return "MP4 H.264";
    case FileFormat::MOV:
      return "MOV H.264";
    case FileFormat::HAP:
      return "HAP in MOV";
    case FileFormat::Both:
      return "MP4 H.264 or HAP in MOV";
  }
  return {};
}

// The timecode differences: the right channel, from the asked start to the
// picture's end, one label after the other, and the timecode track.
void compareTimecode(const ReadBack& r, const Expect& e, double pictureEnd, std::vector<std::string>& out) {
  // The asked rate is used when one is given, otherwise the file's own; the asked start frame is
  // clamped into the rate's range so that a label like ":29" still compares at 25.
  LtcRate rate = ltcRateFor(e.fps > 0 ? e.fps : r.fps);
  double videoFps = e.fps > 0 ? e.fps : r.fps;
  auto start = parseTimecode(e.tcStart);
  Timecode want = start ? *start : Timecode{};
  want.frames = std::min(want.frames, rate.nominal - 1);

  std::string track = tmcdTimecode(e.tcStart, videoFps);
  if (r.tmcd.empty()) {
    out.push_back(fmt::format("no timecode track, {} one starting at {}", e.who, track));
  } else if (auto have = parseTimecode(r.tmcd), asked = parseTimecode(track);
             !track.empty() && (!have || !asked || *have != *asked)) {
    // Compared by value: ffmpeg writes the frames of rates up to 10 with
    // one digit.
    out.push_back(fmt::format("the timecode track starts at {}, {} {}", r.tmcd, e.who, track));
  }

  if (!r.hasAudio) return;  // the missing sound is its own difference
  const std::vector<LtcFrame>& f = r.ltcRight;
  if (f.empty()) {
    // Three cases are told apart: a near-silent channel, timecode found on the wrong channel, and
    // sound that carries no readable code.
    if (r.rightPeak < 1000) {
      out.push_back("the right channel is silent: no timecode on it");
    } else if (!r.ltcLeft.empty()) {
      out.push_back(fmt::format("the timecode is on the left channel, {} it on the right", e.who));
    } else {
      out.push_back("no timecode can be read from the right channel");
    }
    return;
  }
  double perFrame = 48000.0 / rate.real;
  const LtcFrame& first = f.front();
  // The offset in frames tells which way the start is wrong. When the label is right, the code may
  // still begin more than half a frame after the first sample: at 25 fps, a start at sample 4800
  // is 2.5 frames late and is reported as 0.10 s (3 frames).
  if (first.label != want) {
    int64_t off = frameNumber(first.label, rate) - frameNumber(want, rate);
    out.push_back(fmt::format("the timecode starts at {}, {} {} ({} {})", tcText(first.label, rate.dropFrame),
                              e.who, tcText(want, rate.dropFrame), framesWord(std::abs(off)),
                              off > 0 ? "late" : "early"));
  } else if (double late = static_cast<double>(first.start) / perFrame; late > 0.5) {
    out.push_back(fmt::format("the timecode starts {} ({}) after the picture",
                              secondsText(static_cast<double>(first.start) / 48000),
                              framesWord(std::lround(late))));
  }
  if (first.dropFrame != rate.dropFrame) {
    out.push_back(rate.dropFrame ? fmt::format("the timecode is not marked drop-frame, {} drop-frame", e.who)
                                 : fmt::format("the timecode is marked drop-frame, {} none", e.who));
  }
  size_t breaks = 0;
  std::string firstBreak;
  // A break is any step that is not the next label, a frame read backwards, or a silence of more
  // than half a frame between two frames. Only the first break is described, and the total is
  // added when there is more than one.
  for (size_t i = 1; i < f.size(); ++i) {
    Timecode next = nextLabel(f[i - 1].label, rate.nominal, rate.dropFrame);
    bool gap = static_cast<double>(f[i].start - f[i - 1].end) > perFrame / 2;
    if (f[i].label != next || f[i].reverse || gap) {
      if (breaks++ == 0)
        firstBreak = fmt::format("the timecode jumps from {} to {} at {}",
                                 tcText(f[i - 1].label, rate.dropFrame), tcText(f[i].label, rate.dropFrame),
                                 secondsText(static_cast<double>(f[i].start) / 48000));
    }
  }
  if (breaks == 1) out.push_back(firstBreak);
  if (breaks > 1) out.push_back(fmt::format("{} ({} breaks in all)", firstBreak, breaks));
  // `end` is the last sample of the last frame, so one is added to turn it into a duration; a
  // shortfall of up to 1.5 frames before the picture ends is tolerated.
  double end = static_cast<double>(f.back().end + 1) / 48000;
  if (end < pictureEnd - 1.5 / rate.real) {
    out.push_back(fmt::format("the timecode stops at {} ({}), {} before the picture ends",
                              tcText(f.back().label, rate.dropFrame), secondsText(end),
                              secondsText(pictureEnd - end)));
  }
}

}  // namespace

Json toJson(const FileCheck& c) {
  Json j;
  j["path"] = c.path;
  j["passed"] = c.passed;
  j["summary"] = c.summary;
  if (!c.differences.empty()) j["differences"] = c.differences;
  return j;
}

Result<ReadBack> readBack(const std::string& ffmpeg, const std::string& ffmpegHap, const std::string& path,
                          double ltcFps, std::stop_token stop) {
  struct stat st;
  // Stat and open are separate steps; a missing file is reported here in the same words describe
  // uses.
  if (::stat(path.c_str(), &st) != 0) return fail(ErrorKind::NotFound, "can't find that file");
  // A FIFO or device planted under a made file's name would hold the reader
  // (and the job) forever.
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "this isn't a plain file");
  ReadBack r;
  if (auto ok = describe(ffmpeg, path, r); !ok) return std::unexpected(ok.error());
  Container c = readContainer(path);
  // For an ISO file the container reader is trusted over ffmpeg's name, and it alone supplies the
  // bytes missing from a cut-short file, the frames the file lists, and the H.264 level.
  if (c.iso) {
    r.container = c.quickTime() ? "MOV" : "MP4";
    r.missingBytes = c.missingBytes;
    r.listedFrames = c.listedFrames;
    r.level = c.avcLevel;
  }
  // HAP files are decoded by the separate program when one is configured, otherwise by the normal
  // ffmpeg.
  const std::string& program = r.codec == "hap" && !ffmpegHap.empty() ? ffmpegHap : ffmpeg;
  if (auto ok = decode(program, path, ltcFps, stop, r); !ok) return std::unexpected(ok.error());
  return r;
}

std::string summaryLine(const ReadBack& r, bool timecode) {
  std::string video = codecName(r.codec);
  if (!r.profile.empty()) video += " " + r.profile;
  if (r.level > 0) video += " " + levelText(r.level);
  std::string sound = r.hasAudio ? fmt::format("{} {} kHz {}", audioName(r.audioCodec),
                                               shortNum(r.sampleRate / 1000.0), r.channels)
                                 : std::string("no sound");
  // The parts are joined by middle dots; the LTC range is added only when timecode was asked for
  // and found, using the drop-frame style of the file's own rate.
  std::string line = fmt::format("Checked: {} × {} · {} fps · {} · {} · {}", r.size.w, r.size.h,
                                 rateText(r.fps), framesWord(r.frames), video, sound);
  if (timecode && !r.ltcRight.empty()) {
    bool drop = ltcRateFor(r.fps).dropFrame;
    line += fmt::format(" · LTC {} to {}", tcText(r.ltcRight.front().label, drop),
                        tcText(r.ltcRight.back().label, drop));
  }
  return line;
}

std::vector<std::string> compare(const ReadBack& r, const Expect& e) {
  std::vector<std::string> out;
  if (r.missingBytes > 0) {
    out.push_back(fmt::format("the file is cut short: its last {} are missing", bytesText(r.missingBytes)));
  }
  // A decoded count below the listed count means damage; the decoder's complaint is added unless
  // the missing bytes already explain it.
  if (r.listedFrames > 0 && r.frames < r.listedFrames) {
    out.push_back(fmt::format("only {} of the {} frames the file lists can be decoded{}", r.frames,
                              r.listedFrames,
                              // A cut-short file needs no decoder's word for it.
                              r.decodeError.empty() || r.missingBytes > 0 ? "" : " (" + r.decodeError + ")"));
  } else if (r.frames == 0) {
    out.push_back("no frame can be decoded" + (r.decodeError.empty() ? "" : " (" + r.decodeError + ")"));
  }
  if (e.size.w > 0 && r.size != e.size) {
    out.push_back(fmt::format("{} × {}, {} {} × {}", r.size.w, r.size.h, e.who, e.size.w, e.size.h));
  }
  bool rateOk = e.fps <= 0 || std::fabs(r.fps - e.fps) < 0.01;
  if (!rateOk) out.push_back(fmt::format("{} fps, {} {} fps", rateText(r.fps), e.who, rateText(e.fps)));
  double fps = e.fps > 0 ? e.fps : r.fps;
  if (e.length > 0 && fps > 0) {
    // The wanted frame count rounds up, with a small epsilon so that a product just above a whole
    // number through float error does not gain a frame: 10 s at 25 fps wants 250, and 10.01 s
    // wants 251. A length taken from the source is allowed one frame either way.
    int64_t want = static_cast<int64_t>(std::ceil(e.length * fps - 1e-6));
    int64_t slack = e.lengthFromSource ? 1 : 0;
    // At a wrong rate, a file of the right length is told by its rate alone.
    bool rightLengthAtItsRate =
        !rateOk && r.fps > 0 && r.frames == static_cast<int64_t>(std::ceil(e.length * r.fps - 1e-6));
    if (std::llabs(r.frames - want) > slack && !rightLengthAtItsRate) {
      out.push_back(fmt::format(
          "{}, {} {} ({} at {} fps)", framesWord(r.frames), e.who, want,
          e.lengthFromSource ? "the source's " + secondsText(e.length) : shortNum(e.length) + " s",
          rateText(fps)));
    }
  }

  bool hap = r.codec == "hap";
  const std::optional<FileFormat> fmtWanted = e.format;
  if (fmtWanted) {
    // With Both, either codec passes, and the container must then match the codec: MOV for HAP,
    // MP4 for H.264. A wrong codec is reported instead of the container, not as well as it.
    bool codecOk = *fmtWanted == FileFormat::HAP    ? hap
                   : *fmtWanted == FileFormat::Both ? (hap || r.codec == "h264")
                                                    : r.codec == "h264";
    std::string wantContainer = *fmtWanted == FileFormat::MP4    ? "MP4"
                                : *fmtWanted == FileFormat::Both ? (hap ? "MOV" : "MP4")
                                                                 : "MOV";
    if (!codecOk) {
      out.push_back(fmt::format("{} video, {} {}", codecName(r.codec), e.who, formatName(*fmtWanted)));
    } else if (r.container != wantContainer) {
      out.push_back(fmt::format("a file of type {}, {} {}", containerName(r), e.who, wantContainer));
    }
  }
  if (r.codec == "h264") {
    if (e.made && !e.profile.empty() && r.profile != e.profile)
      out.push_back(fmt::format("H.264 profile {}, {} {}", r.profile, e.who, e.profile));
    // The level is checked only when the container reported one and a fitting level exists;
    // profile and colour tags are held only to files this program made.
    int need = neededLevel(r.size, r.fps);
    if (r.level > 0 && need > 0 && r.level < need)
      out.push_back(fmt::format("H.264 level {} is too low for {} × {} at {} fps (it needs {})",
                                levelText(r.level), r.size.w, r.size.h, rateText(r.fps), levelText(need)));
    if (r.pixFmt != "yuv420p") out.push_back(fmt::format("pixels in {}, {} yuv420p", r.pixFmt, e.who));
    if (e.made && (r.range != "tv" || r.colour != "smpte170m"))
      out.push_back(fmt::format("colour tagged {}, {} BT.601 limited range (tv, smpte170m)",
                                r.range.empty() && r.colour.empty() ? std::string("not at all")
                                                                    : fmt::format("{} {}", r.range, r.colour),
                                e.who));
  }

  double pictureEnd = fps > 0 ? static_cast<double>(r.frames) / fps : 0;
  std::string wantAudio = e.audio;
  if (wantAudio.empty()) {
    // When no sound is named, PCM is expected only in a MOV file that carries timecode, matching
    // audioOfPath; "none" turns off every sound check.
    bool mov = !fmtWanted ? r.container == "MOV"
                          : *fmtWanted != FileFormat::MP4 && !(*fmtWanted == FileFormat::Both && !hap);
    wantAudio = e.timecode && mov ? "pcm_s24le" : "aac";
  }
  if (wantAudio == "none") {
    // Nothing to say about sound that isn't asked for.
  } else if (!r.hasAudio) {
    out.push_back(fmt::format("no sound track, {} {} 48 kHz stereo", e.who, audioName(wantAudio)));
  } else {
    if (r.audioCodec != wantAudio)
      out.push_back(fmt::format("{} sound, {} {}", audioName(r.audioCodec), e.who, audioName(wantAudio)));
    if (r.sampleRate != 48000)
      out.push_back(fmt::format("sound at {} kHz, {} 48 kHz", shortNum(r.sampleRate / 1000.0), e.who));
    if (r.channels != "stereo") out.push_back(fmt::format("{} sound, {} stereo", r.channels, e.who));
    // The sound may end up to two frames or 0.1 s early, whichever is longer: 0.1 s at 25 fps, 0.2
    // s at 10 fps.
    double tolerance = std::max(0.1, fps > 0 ? 2 / fps : 0);
    if (r.audioSeconds < pictureEnd - tolerance)
      out.push_back(fmt::format("the sound ends at {}, {} before the picture", secondsText(r.audioSeconds),
                                secondsText(pictureEnd - r.audioSeconds)));
  }
  if (e.timecode) compareTimecode(r, e, pictureEnd, out);
  return out;
}

Result<FileCheck> checkFile(const std::string& ffmpeg, const std::string& ffmpegHap, const std::string& path,
                            const Expect& e, std::stop_token stop) {
  FileCheck c;
  c.path = path;
  c.expect = e;
  // The ltcFps argument is zero for no timecode scan, the asked rate, or -1 to use the file's own
  // rate.
  auto r = readBack(ffmpeg, ffmpegHap, path, e.timecode ? (e.fps > 0 ? e.fps : -1) : 0, stop);
  if (!r && isCancelled(r.error())) return std::unexpected(r.error());
  // Any error other than cancellation becomes the check's only difference; passed and summary are
  // not set on this path.
  if (!r) {
    c.differences.push_back(r.error().message);
    return c;
  }
  c.differences = compare(*r, e);
  c.passed = c.differences.empty();
  c.summary = summaryLine(*r, e.timecode);
  return c;
}

namespace {

// Matching ignores case: a name ending in "_hap.mov" is HAP, any other ".mov" is MOV, and every
// other name is MP4.
FileFormat formatOfPath(std::string_view path) {
  std::string lower = toLower(path);
  if (lower.ends_with("_hap.mov")) return FileFormat::HAP;
  return lower.ends_with(".mov") ? FileFormat::MOV : FileFormat::MP4;
}

// The sound the encoders give a file written at `path`: uncompressed 24-bit
// where a MOV file carries timecode, AAC otherwise.
std::string audioOfPath(std::string_view path, bool timecode) {
  return timecode && toLower(pathExtension(path)) == ".mov" ? "pcm_s24le" : "aac";
}

// The command line's readers, with the check's own rule: above 0.
bool readDouble(std::string_view s, double& out) { return readNumberText(s, out) && out > 0; }

// Both sides must be above zero, so "0x1080" is refused as a size.
bool readSize(std::string_view text, gb::Size& out) { return readSizeText(text, out) && out.w > 0 && out.h > 0; }

}  // namespace

Expect expectRendered(const std::string& path, gb::Size size, const Options& o, const VideoInfo& src) {
  Expect e;
  e.size = size;
  e.fps = effectiveFPS(o, src.fps);
  // With no duration option set, the length comes from the source and gets one frame of slack; a
  // still source gives length 0, which turns off the frame-count check in compare.
  e.lengthFromSource = o.Duration <= 0;
  // A still picture has no length of its own to hold the file to.
  e.length = !e.lengthFromSource ? o.Duration : src.still ? 0 : src.duration;
  e.format = formatOfPath(path);
  e.made = true;
  e.profile = "Main";
  e.audio = audioOfPath(path, o.TC);
  e.timecode = o.TC;
  e.tcStart = o.TCStart;
  return e;
}

Expect expectStripped(const std::string& path, const std::string& input, const Options& o,
                      const VideoInfo& src) {
  // A stripped file is always checked at 1920 × 1080.
  Expect e = expectRendered(path, {1920, 1080}, o, src);
  e.format = formatOfPath(path);
  e.audio = audioOfPath(input, o.TC);  // the sound is copied from the input
  return e;
}

// A preview is held to High profile and the "expected" wording. It carries no timecode, and when
// the source has no sound, sound is not checked.
Expect expectPreview(double fps, double length, const VideoInfo& src) {
  Expect e;
  e.size = {1920, 1080};
  e.fps = fps;
  e.length = length;
  e.format = FileFormat::MP4;
  e.made = true;
  e.profile = "High";
  e.audio = src.hasAudio ? "aac" : "none";
  e.who = "expected";
  return e;
}

FileCheck checkCopy(const FileCheck& original, const std::string& path) {
  FileCheck c = original;
  c.path = path;
  // The two files are compared block by block in 64 KiB pieces. If either cannot be opened they
  // count as different. The loop stops when the original runs out; a copy that is longer or
  // shorter then fails the gcount comparison.
  std::ifstream a(original.path, std::ios::binary), b(path, std::ios::binary);
  std::vector<char> x(1 << 16), y(1 << 16);
  bool same = a && b;
  while (same) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    same = a.gcount() == b.gcount() && std::equal(x.begin(), x.begin() + a.gcount(), y.begin());
    if (a.gcount() == 0) break;
  }
  // An identical copy keeps the original's verdict, summary and differences, with only the path
  // changed.
  if (!same) {
    c.passed = false;
    c.differences = {fmt::format("not the same as {}, the file it was copied from", pathBase(original.path))};
  }
  return c;
}

// A pass prints "name: summary"; a failure prints a cross and every difference joined by
// semicolons.
std::string reportLine(const FileCheck& c) {
  std::string name(pathBase(c.path));
  if (c.passed) return fmt::format("{}: {}", name, c.summary);
  std::string all;
  for (const std::string& d : c.differences) all += (all.empty() ? "" : "; ") + d;
  return fmt::format("✗ {}: {}", name, all);
}

Result<Expect> expectFromJson(const Json& body) {
  if (!body.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a check request", body.type_name());
  Expect e;
  if (const Json* size = member(body, "size")) {
    if (auto st = fromJson(*size, e.size); !st) return std::unexpected(st.error());
  }
  // The size is the only required member; the other members keep their defaults when absent.
  if (e.size.w <= 0 || e.size.h <= 0) return fail(ErrorKind::Invalid, "the check needs the screen's size");
  if (auto st = readField(body, "fps", e.fps); !st) return std::unexpected(st.error());
  if (auto st = readField(body, "length", e.length); !st) return std::unexpected(st.error());
  std::string format;
  if (auto st = readField(body, "format", format); !st) return std::unexpected(st.error());
  if (auto st = readField(body, "timecode", e.timecode); !st) return std::unexpected(st.error());
  if (auto st = readField(body, "tcStart", e.tcStart); !st) return std::unexpected(st.error());
  if (!format.empty()) {
    e.format = spelt(kFormatSpellings, format);
    if (!e.format)
      return fail(ErrorKind::Invalid, "format {} isn't one of mp4, mov, hap, both", gb::quoted(format));
  }
  // The start is validated only when timecode is asked for, so a bad tcStart without timecode
  // passes through unchecked.
  if (e.timecode) {
    if (auto tc = parseTimecode(e.tcStart); !tc) return std::unexpected(tc.error());
  }
  return e;
}

// Exit status is 2 for a usage error or a missing file, 1 when differences were found, and 0 on a
// pass.
int runCheckCLI(const std::string& ffmpeg, const std::string& ffmpegHap, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage =
      "usage: glimmerband --check FILE --size WxH [--fps N] [--length S] [--format mp4|mov|hap|both] "
      "[--timecode --tc-start HH:MM:SS:FF]";
  Expect e;
  std::string file;
  auto bad = [&](const std::string& why) {
    err << why << "\n" << kUsage << "\n";
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These options take the next argument as their value, and `i` is advanced past it; the one
    // non-option argument is the file, and a second is an error.
    bool valued = a == "--size" || a == "--fps" || a == "--length" || a == "--format" || a == "--tc-start";
    if (valued && i + 1 >= args.size()) return bad(fmt::format("{} needs a value", a));
    if (a == "--size") {
      if (!readSize(args[++i], e.size)) return bad(fmt::format("bad --size {}", gb::quoted(args[i])));
    } else if (a == "--fps") {
      if (!readDouble(args[++i], e.fps)) return bad(fmt::format("bad --fps {}", gb::quoted(args[i])));
    } else if (a == "--length") {
      if (!readDouble(args[++i], e.length)) return bad(fmt::format("bad --length {}", gb::quoted(args[i])));
    } else if (a == "--format") {
      e.format = spelt(kFormatSpellings, toLower(args[++i]));
      if (!e.format) return bad(fmt::format("bad --format {}", gb::quoted(args[i])));
    } else if (a == "--tc-start") {
      e.tcStart = args[++i];
    } else if (a == "--timecode") {
      e.timecode = true;
    } else if (a.starts_with("--") || !file.empty()) {
      return bad(fmt::format("unexpected {}", gb::quoted(a)));
    } else {
      file = a;
    }
  }
  if (file.empty()) return bad("no file to check");
  if (e.size.w <= 0) return bad("--size is needed");
  if (!e.tcStart.empty() && !e.timecode) return bad("--tc-start goes with --timecode");
  if (auto tc = parseTimecode(e.tcStart); e.timecode && !tc) return bad(tc.error().message);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    err << fmt::format("{}: can't find that file\n", file);
    return 2;
  }
  // checkFile returns an error only on cancellation, so here `c` always holds a check.
  auto c = checkFile(ffmpeg, ffmpegHap, file, e);
  out << reportLine(*c) << "\n";  // nothing stops a command-line check
  return c->passed ? 0 : 1;
}

}  // namespace gb::check
