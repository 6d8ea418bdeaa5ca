/*
 * Runs the command-line render. It parses the arguments into options, sizes and inputs. For each
 * input it probes the file and detects background and content in one pass. Unless only detecting,
 * it renders each size with smart extend or tiled layout into partial files, commits them only on
 * success, and then reads back and checks each written file. The exit code is 2 for bad arguments,
 * 1 when any probe, render or check failed, and 0 otherwise.
 */
#include "jobs/cli_render.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <stop_token>

#include "analysis/detect.h"
#include "analysis/probe.h"
#include "check/check.h"
#include "jobs/partial.h"
#include "output/encode.h"
#include "output/layout.h"
#include "output/ltc.h"
#include "output/options.h"
#include "output/targets.h"
#include "smart/smart.h"
#include "util/build_config.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr const char* kProduct = "Glimmerband";
constexpr const char* kCopyright = "Copyright © 2026 the Glimmerband developers";

// `value`, without regard to case, as one of the setting's spellings.
template <class E, size_t N>
bool readChoice(const Spelling<E> (&table)[N], std::string_view value, E& out) {
  // The value is lowered first, so "MP4" and "mp4" pick the same choice.
  auto v = spelt(table, toLower(value));
  if (v) out = *v;
  return v.has_value();
}

// The non-empty paths in square brackets, separated by blanks.
std::string pathList(const Outputs& o) {
  // For example, an H.264 path "a.mp4" with an empty HAP path gives "[a.mp4]".
  std::string s = "[";
  for (const std::string* p : {&o.H264, &o.HAP}) {
    if (p->empty()) continue;
    if (s.size() > 1) s += ' ';
    s += *p;
  }
  return s + "]";
}

// Renders into ".partial" names and moves them into place on success, so a
// failed render never replaces a good file of an earlier run.
template <class RenderFn>
Status renderSafely(const Outputs& files, RenderFn render) {
  PartialFiles saving;
  Outputs partial;
  Status st;
  // A partial name is made for each non-empty output, and the first failure stops the loop. The
  // render runs only if every name was made, the commit happens only after a good render, and any
  // failure discards the partial files.
  for (auto [final, into] : {std::pair{&files.H264, &partial.H264}, std::pair{&files.HAP, &partial.HAP}}) {
    if (final->empty()) continue;
    auto name = saving.create(*final);
    if (!name) {
      st = std::unexpected(name.error());
      break;
    }
    *into = std::move(*name);
  }
  if (st) st = render(partial);
  if (st) st = saving.commit();
  if (!st) saving.discard();
  return st;
}

}  // namespace

Result<CliOptions> parseCLI(const std::vector<std::string>& args) {
  CliOptions c;
  Options& opt = c.render;
  // These defaults hold unless an option below overrides them.
  opt.FPS = 50;
  opt.Duration = 30;
  opt.Fit = FitMode::Auto;
  opt.BitrateMbps = 10;
  opt.Format = FileFormat::MP4;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    auto bad = [&](std::string_view hint) {
      // `bad` is called only in branches reached when a value follows, so `args[i + 1]` exists.
      return fail(ErrorKind::Invalid, "bad {} {} ({})", a, gb::quoted(args[i + 1]), hint);
    };
    if (a == "--detect") {
      c.detectOnly = true;
    } else if (a == "--timecode") {
      opt.TC = true;
      // The timecode option also sets the "_TC" suffix.
      opt.Suffix = "_TC";
    } else if (!hasValue && (a == "--format" || a == "--fps" || a == "--length" || a == "--fit" ||
                             a == "--tc-start" || a == "--size")) {
      // For example, a trailing "--fps" with nothing after it is taken as a file name.
      c.inputs.push_back(a);  // an option without its value is an input
    } else if (a == "--format") {
      if (!readChoice(kFormatSpellings, args[i + 1], opt.Format))
        return bad("use " + spellingList(kFormatSpellings));
      ++i;
    } else if (a == "--fps") {
      if (!readNumberText(args[i + 1], opt.FPS)) return bad("use frames a second, e.g. 50 or 29.97");
      ++i;
    } else if (a == "--length") {
      if (!readNumberText(args[i + 1], opt.Duration)) return bad("use seconds, e.g. 30");
      ++i;
    } else if (a == "--fit") {
      if (!readChoice(kFitSpellings, args[i + 1], opt.Fit)) return bad("use " + spellingList(kFitSpellings));
      ++i;
    } else if (a == "--tc-start") {
      // The timecode is parsed only to validate it; the text as typed is what gets stored.
      if (auto tc = parseTimecode(args[i + 1]); !tc) return std::unexpected(tc.error());
      opt.TCStart = args[++i];
    } else if (a == "--size") {
      Size s;
      if (!readSizeText(args[i + 1], s)) return bad("use WIDTHxHEIGHT, e.g. 1408x136");
      c.sizes.push_back(s);
      ++i;
    } else if (a.starts_with("--")) {
      return fail(ErrorKind::Invalid,
                  "unknown option {} (options: --size, --fps, --length, --fit, --format, --timecode, "
                  "--tc-start, --detect)",
                  gb::quoted(a));
    } else {
      c.inputs.push_back(a);
    }
  }
  // When no size is given, the two default sizes are rendered.
  if (c.sizes.empty()) c.sizes = {{13408, 80}, {7168, 80}};
  for (const Size& s : c.sizes) {
    // Sizes are checked after every argument is read, so a "--format" that comes after "--size"
    // still applies to them.
    if (auto st = validSize(s, opt.Format); !st) return std::unexpected(st.error());
  }
  return c;
}

int runCLI(const std::string& ffmpeg, const std::string& ffmpegHap, const std::vector<std::string>& args,
           std::ostream& out, std::ostream& err) {
  out << fmt::format("{} {} - {}\n", kProduct, build::kVersion, kCopyright);
  auto parsed = parseCLI(args);
  if (!parsed) {
    err << parsed.error().message << "\n";
    return 2;
  }
  const CliOptions& cli = *parsed;
  const Options& opt = cli.render;

  bool failed = false;
  // Nothing ever requests a stop on this source, so its token never stops a render.
  std::stop_source never;  // the command line can't be cancelled
  for (const std::string& path : cli.inputs) {
    auto info = Probe(ffmpeg, path);
    if (!info) {
      err << fmt::format("{}: {}\n", path, info.error().message);
      failed = true;
      continue;
    }
    // Each input gets its own copy, so one input's detected background does not carry over to the
    // next.
    Options o = opt;
    // One decoding run finds both, as when the page loads a video.
    auto t0 = std::chrono::steady_clock::now();
    auto [bg, scroll] = DetectBoth(ffmpeg, *info);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The background stays empty when detection finds none.
    o.Background = bg ? *bg : std::string();
    out << fmt::format("{}: {}x{} {:.3g}fps {:.2f}s, background {}\n", info->name, info->width, info->height,
                       info->fps, info->duration, o.Background);
    if (scroll) {
      out << fmt::format("  content: {} (steady share {:.2f}, {:.1f}s)\n", scroll->Describe(), scroll->share,
                         took);
    }
    if (cli.detectOnly) continue;

    for (const Size& size : cli.sizes) {
      Outputs files = OutputFiles(path, size, o);
      FitMode mode = ResolveMode(info->width, info->height, size, o);
      if (o.TC) {
        out << fmt::format("  {}x{}: timecode from {} on the right channel\n", size.w, size.h,
                           tmcdTimecode(o.TCStart, effectiveFPS(o, info->fps)));
      }
      // The HAP-capable program is used whenever this size writes a HAP file.
      const std::string& program = files.HAP.empty() ? ffmpeg : ffmpegHap;
      Status st;
      if (mode == FitMode::Smart) {
        auto plan = smart::PlanSmart(ffmpeg, *info, size);
        if (plan) {
          out << fmt::format("  {}x{}: {} -> {}\n", size.w, size.h, plan->Describe(), pathList(files));
          st = renderSafely(files, [&](const Outputs& to) {
            return smart::EncodeSmart(never.get_token(), program, *info, *plan, nullptr, o, to);
          });
        } else {
          out << fmt::format("  {}x{}: smart extend not possible ({}), using whole tiles\n", size.w, size.h,
                             plan.error().message);
          // The fallback to Center lets the tiled branch below render this size.
          mode = FitMode::Center;
        }
      }
      if (mode != FitMode::Smart) {
        Options m = o;
        m.Fit = mode;
        Layout l = PlanLayout(info->width, info->height, size, m);
        out << fmt::format("  {}x{}: {} tiles of {}px, gaps {}/{} -> {}\n", size.w, size.h, l.Tiles, l.TileW,
                           l.Offset, l.GapEnd, pathList(files));
        st = renderSafely(files, [&](const Outputs& to) {
          return Encode(never.get_token(), program, *info, size, nullptr, m, to);
        });
      }
      // A failed render skips the checks for this size, but the other sizes and inputs still run.
      if (!st) {
        err << "   " << st.error().message << "\n";
        failed = true;
        continue;
      }
      // Every written file is opened again and checked; one that fails
      // stays, but the run counts as failed.
      for (const std::string* p : {&files.H264, &files.HAP}) {
        if (p->empty()) continue;
        // Each file is checked against what its name, the options and the probed source say it
        // should be.
        auto c = check::checkFile(ffmpeg, ffmpegHap, *p, check::expectRendered(*p, size, o, *info));
        out << "  " << check::reportLine(*c) << "\n";
        failed = failed || !c->passed;
      }
    }
  }
  return failed ? 1 : 0;
}

}  // namespace gb
