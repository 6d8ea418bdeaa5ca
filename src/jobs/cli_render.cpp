#include "jobs/cli_render.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <stop_token>

#include "analysis/background.h"
#include "analysis/probe.h"
#include "analysis/scroll.h"
#include "check/check.h"
#include "jobs/runner.h"
#include "output/encode.h"
#include "output/layout.h"
#include "output/ltc.h"
#include "output/options.h"
#include "output/targets.h"
#include "smart/smart.h"
#include "util/build_config.h"
#include "util/files.h"
#include "util/text.h"

namespace gb {

namespace {

constexpr const char* kProduct = "Glimmerband";
constexpr const char* kCopyright = "Copyright © 2026 the Glimmerband developers";

bool readDouble(std::string_view s, double& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

// "WIDTHxHEIGHT", letters lower-cased first.
bool readSize(std::string_view text, Size& out) {
  std::string s = toLower(text);
  size_t x = s.find('x');
  if (x == std::string::npos) return false;
  auto readInt = [](std::string_view p, int& v) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    return ec == std::errc() && end == p.data() + p.size() && !p.empty();
  };
  return readInt(std::string_view(s).substr(0, x), out.w) &&
         readInt(std::string_view(s).substr(x + 1), out.h);
}

// The non-empty paths in square brackets, separated by blanks.
std::string pathList(const Outputs& o) {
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
  Outputs partial{files.H264.empty() ? "" : partialPath(files.H264),
                  files.HAP.empty() ? "" : partialPath(files.HAP)};
  Status st;
  for (const std::string* p : {&partial.H264, &partial.HAP})
    if (st && !p->empty()) st = createFresh(*p);
  if (st) st = render(partial);
  std::error_code ec;
  for (auto [from, to] : {std::pair{&partial.H264, &files.H264}, std::pair{&partial.HAP, &files.HAP}}) {
    if (from->empty()) continue;
    if (st) {
      std::filesystem::rename(*from, *to, ec);
      if (ec) st = fail("can't save {}: {}", *to, ec.message());
    }
    if (!st && !std::filesystem::is_directory(std::filesystem::symlink_status(*from, ec)))
      std::filesystem::remove(*from, ec);
  }
  return st;
}

}  // namespace

int runCLI(const std::string& ffmpeg, const std::string& ffmpegHap, const std::vector<std::string>& args,
           std::ostream& out, std::ostream& err) {
  out << fmt::format("{} {} - {}\n", kProduct, build::kVersion, kCopyright);

  Options opt;
  opt.FPS = 50;
  opt.Duration = 30;
  opt.Fit = "auto";
  opt.BitrateMbps = 10;
  opt.Format = "mp4";
  bool detectOnly = false;
  std::vector<Size> sizes;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--detect") {
      detectOnly = true;
    } else if (a == "--timecode") {
      opt.TC = true;
      opt.Suffix = "_TC";
    } else if (hasValue && a == "--format") {
      opt.Format = args[++i];
    } else if (hasValue && a == "--fps") {
      readDouble(args[++i], opt.FPS);
    } else if (hasValue && a == "--length") {
      readDouble(args[++i], opt.Duration);
    } else if (hasValue && a == "--fit") {
      opt.Fit = args[++i];
    } else if (hasValue && a == "--tc-start") {
      opt.TCStart = args[++i];
    } else if (hasValue && a == "--size") {
      Size s;
      if (!readSize(args[++i], s)) {
        err << fmt::format("bad --size {} (use WIDTHxHEIGHT, e.g. 1408x136)\n", gb::quoted(args[i]));
        return 2;
      }
      sizes.push_back(s);
    } else {
      inputs.push_back(a);
    }
  }
  if (sizes.empty()) sizes = {{13408, 80}, {7168, 80}};
  for (const Size& s : sizes) {
    if (auto st = validSize(s, opt.Format); !st) {
      err << st.error().message << "\n";
      return 2;
    }
  }

  bool failed = false;
  std::stop_source never;  // the command line can't be cancelled
  for (const std::string& path : inputs) {
    auto info = Probe(ffmpeg, path);
    if (!info) {
      err << fmt::format("{}: {}\n", path, info.error().message);
      failed = true;
      continue;
    }
    Options o = opt;
    auto bg = DetectBackground(ffmpeg, *info);
    o.Background = bg ? *bg : std::string();
    out << fmt::format("{}: {}x{} {:.3g}fps {:.2f}s, background {}\n", info->name, info->width, info->height,
                       info->fps, info->duration, o.Background);
    auto t0 = std::chrono::steady_clock::now();
    if (auto scroll = DetectScroll(ffmpeg, *info)) {
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      out << fmt::format("  content: {} (steady share {:.2f}, {:.1f}s)\n", scroll->Describe(), scroll->share,
                         took);
    }
    if (detectOnly) continue;

    for (const Size& size : sizes) {
      Outputs files = OutputFiles(path, size, o);
      std::string mode = ResolveMode(info->width, info->height, size, o);
      if (o.TC) {
        out << fmt::format("  {}x{}: timecode from {} on the right channel\n", size.w, size.h,
                           tmcdTimecode(o.TCStart, effectiveFPS(o, info->fps)));
      }
      const std::string& program = files.HAP.empty() ? ffmpeg : ffmpegHap;
      Status st;
      if (mode == "smart") {
        auto plan = smart::PlanSmart(ffmpeg, *info, size);
        if (plan) {
          out << fmt::format("  {}x{}: {} -> {}\n", size.w, size.h, plan->Describe(), pathList(files));
          st = renderSafely(files, [&](const Outputs& to) {
            return smart::EncodeSmart(never.get_token(), program, *info, *plan, nullptr, o, to);
          });
        } else {
          out << fmt::format("  {}x{}: smart extend not possible ({}), using whole tiles\n", size.w, size.h,
                             plan.error().message);
          mode = "center";
        }
      }
      if (mode != "smart") {
        Options m = o;
        m.Fit = mode;
        Layout l = PlanLayout(info->width, info->height, size, m);
        out << fmt::format("  {}x{}: {} tiles of {}px, gaps {}/{} -> {}\n", size.w, size.h, l.Tiles, l.TileW,
                           l.Offset, l.GapEnd, pathList(files));
        st = renderSafely(files, [&](const Outputs& to) {
          return Encode(never.get_token(), program, *info, size, nullptr, m, to);
        });
      }
      if (!st) {
        err << "   " << st.error().message << "\n";
        failed = true;
        continue;
      }
      // Every written file is opened again and checked; one that fails
      // stays, but the run counts as failed.
      for (const std::string* p : {&files.H264, &files.HAP}) {
        if (p->empty()) continue;
        auto c = check::checkFile(ffmpeg, ffmpegHap, *p, check::expectRendered(*p, size, o, *info));
        out << "  " << check::reportLine(*c) << "\n";
        failed = failed || !c->passed;
      }
    }
  }
  return failed ? 1 : 0;
}

}  // namespace gb
