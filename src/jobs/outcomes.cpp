/*
 * Answers, without writing anything, what each target of a request would produce: `outcomes` reads
 * the job, then for each target gathers its screens, files, resolved mode, layout and notes, and
 * the checks of its screens against the source. `smartOutcome`, `wrapNote` and `outputFiles` are
 * exported so the job runner derives mode, note and file list the same way. The private helpers
 * turn numbers and layouts into sentences. Check texts are collected across all targets in a
 * shared list and map, so equal texts merge and list every screen index they concern.
 */
#include "jobs/outcomes.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "output/loop.h"
#include "output/options.h"
#include "output/stripped.h"
#include "util/io.h"

namespace gb {

namespace fs = std::filesystem;

// Starts as Smart; a successful plan keeps that mode and uses the plan's own description as the
// note.
ModeOutcome smartOutcome(const Result<smart::PlanRef>& plan, const target& t) {
  ModeOutcome out;
  out.mode = FitMode::Smart;
  if (plan) {
    out.plan = *plan;
    out.note = out.plan->Describe();
    return out;
  }
  // The planning message is kept either way, so the page can show why smart extend failed or was
  // skipped.
  out.planError = plan.error().message;
  // Only an explicitly chosen Smart fit turns the planning failure into an error; an automatic one
  // falls back to Center with a note.
  if (t.Opt.Fit == FitMode::Smart) {
    out.error = plan.error();
  } else {
    out.mode = FitMode::Center;
    out.note = "Smart extend wasn't possible (" + out.planError + "), so whole tiles were used instead";
  }
  return out;
}

std::string wrapNote(const Layout& l) {
  // A stretch within 0.5 % of 1 is left unmentioned; for example Stretch 1.023 over 3 tiles reads
  // "3 copies edge to edge, stretched 2.3% to fit exactly".
  double d = std::fabs(l.Stretch - 1);
  const char* plural = l.Tiles == 1 ? "y" : "ies";
  if (d > 0.005)
    return fmt::format("Seamless: {} cop{} edge to edge, {} {:.1f}% to fit exactly", l.Tiles, plural,
                       l.Stretch > 1 ? "stretched" : "squeezed", d * 100);
  return fmt::format("Seamless: {} cop{} edge to edge", l.Tiles, plural);
}

std::vector<std::string> outputFiles(const JobRequest& req, const target& t) {
  // A target without a name of its own writes nothing.
  if (!t.NameError.empty()) return {};
  // The target's own files come first, then one stripped name for the rendered set and one per
  // copy, matching the job's listing order.
  std::vector<std::string> files = t.files(req.Path);
  if (req.Stripped && stripFits(t.Size)) {
    TargetFiles tf = filesFor(req.Path, t);
    files.push_back(strippedName(tf.rendered.H264, tf.rendered.HAP, t.Opt.Format));
    for (const Outputs& c : tf.copies) files.push_back(strippedName(c.H264, c.HAP, t.Opt.Format));
  }
  return files;
}

namespace {

// Numbers in sentences: at most three decimals, no trailing zeros.
std::string num(double x) { return fmt::format("{}", std::round(x * 1000) / 1000); }
// Rounds to one decimal before formatting, e.g. 2.46 gives "2.5".
std::string one(double x) { return fmt::format("{:.1f}", std::round(x * 10) / 10); }
std::string ordinal(int n) {
  // 11 to 13 in each hundred take "th": 1 gives "1st", 12 "12th", 22 "22nd", 113 "113th".
  int t = n % 100, o = n % 10;
  const char* s = (t >= 11 && t <= 13) ? "th" : o == 1 ? "st" : o == 2 ? "nd" : o == 3 ? "rd" : "th";
  return fmt::format("{}{}", n, s);
}
// A ratio within 0.01 of an integer counts as whole, so 49.99 / 25 still reads as 2.
bool whole(double x) { return std::fabs(x - std::round(x)) <= 0.01; }

// The tile layout of mode `mode` in one sentence.
std::string layoutWords(FitMode mode, const Layout& l, int w) {
  int tw = l.TileW;
  if (mode == FitMode::Wrap) {
    double d = std::fabs(l.Stretch - 1);
    std::string fit =
        d > 0.005 ? fmt::format(", {} {}% to fit", l.Stretch > 1 ? "stretched" : "squeezed", one(d * 100))
                  : "";
    return fmt::format(
        "Seamless for scrolling: {} cop{} edge to edge{}, so the right edge flows into the left.", l.Tiles,
        l.Tiles == 1 ? "y" : "ies", fit);
  }
  if (mode == FitMode::Cut) {
    // The width the last tile keeps after the others: w = 1000, tw = 300, Tiles = 4 gives last =
    // 100, so the sentence mentions the cut.
    int last = w - (l.Tiles - 1) * tw;
    if (last < tw) return fmt::format("{} tiles of {}px, the last one cut to {}px.", l.Tiles, tw, last);
    return fmt::format("{} tiles of {}px.", l.Tiles, tw);
  }
  // A negative offset means the single tile overflows the screen and is cropped.
  if (l.Offset < 0)
    return fmt::format("The {}px tile is wider than the screen, so it’s cropped to the middle.", tw);
  std::string tiles = fmt::format("{} whole tile{} of {}px", l.Tiles, l.Tiles == 1 ? "" : "s", tw);
  if (l.Offset == 0 && l.GapEnd == 0) return tiles + ", an exact fit.";
  return fmt::format("{}, with {}px of background at the start and {}px at the end.", tiles, l.Offset,
                     l.GapEnd);
}

// What screen `s` asks of the source that the files of `t` won't give it:
// (level, text) pairs, "warn" or "info".
std::vector<std::pair<std::string, std::string>> screenChecks(const Screen& s, const target& t,
                                                              const VideoInfo& src) {
  std::vector<std::pair<std::string, std::string>> out;
  // A still picture has neither a rate nor a length to clash with a screen's.
  double sr = src.still ? 0 : src.fps, v = s.FPS;
  double rate = effectiveFPS(t.Opt, src.fps);
  if (v > 0 && sr > 0 && std::fabs(sr - v) > 0.01) {
    // The screen rate is an integer multiple of the source, e.g. 25 fps on a 50 fps screen shows
    // each frame 2 times; a multiple the other way drops frames; anything else is a warning.
    if (v / sr >= 2 && whole(v / sr))
      out.emplace_back("info",
                       fmt::format("Frame rate: the video is {} fps and the screen runs at {} fps, so each "
                                   "frame shows {} times. That’s fine, but a {} fps version would move "
                                   "more smoothly.",
                                   num(sr), num(v), std::lround(v / sr), num(v)));
    else if (sr / v >= 2 && whole(sr / v))
      out.emplace_back("info",
                       fmt::format("Frame rate: the video is {} fps and the screen runs at {} fps, so some "
                                   "frames are dropped. Usually fine.",
                                   num(sr), num(v)));
    else
      out.emplace_back("warn",
                       fmt::format("Frame rate: the video is {} fps but the screen runs at {} fps. That "
                                   "doesn’t divide evenly, so movement may judder. Ask for a {} fps "
                                   "version if you can.",
                                   num(sr), num(v), num(v)));
  }
  // Compares the rate the files will actually have, after the options, with the screen's,
  // independently of the source rate.
  if (v > 0 && std::fabs(rate - v) > 0.01)
    out.emplace_back("warn",
                     fmt::format("Frame rate setting: files will be {} fps, but the screen runs at {} fps. "
                                 "Choose “Venue spec” under Frame rate to match.",
                                 num(rate), num(v)));
  // The 1 % slack avoids warning over rounding; an 80 px source on a 160 px screen is reported as
  // enlarged 100%.
  if (src.height < 0.99 * s.H)
    out.emplace_back("warn",
                     fmt::format("Height: the video is {} px tall but the screen is {} px, so it’s enlarged "
                                 "{}% and may look soft. Ask for a {} px tall version.",
                                 src.height, s.H, std::lround((double(s.H) / src.height - 1) * 100), s.H));
  double len = t.Opt.Duration;
  // `l` is the file length: the set length, else the still duration for a picture, else the
  // source's own length; `d` is 0 for stills.
  double d = src.still ? 0 : src.duration, l = len > 0 ? len : (src.still ? kStillSeconds : src.duration);
  if (s.Len > 0 && std::fabs(l - s.Len) > 0.01)
    out.emplace_back("warn",
                     fmt::format("Length setting: files will be {} s, but the screen’s length is {} s. "
                                 "Choose “Venue spec” under Length to match.",
                                 num(l), num(s.Len)));
  // Source-length remarks only apply when a length was set and the source has one.
  if (d > 0 && len > 0) {
    if (d > l + 0.05)
      out.emplace_back("warn",
                       fmt::format("Length: the video is {} s but the files are {} s, so the last {} s is "
                                   "cut off.",
                                   one(d), num(l), one(d - l)));
    else if (l / d > 1.02 && std::fabs(l / d - std::round(l / d)) > 0.02)
      out.emplace_back("info",
                       fmt::format("Length: the {} s video doesn’t divide into {} s, so the file ends "
                                   "part-way through its {} play.",
                                   one(d), num(l), ordinal(static_cast<int>(std::ceil(l / d)))));
  }
  return out;
}

// On failure leaves `ec` set and returns 0.
int64_t modifiedMillis(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

// Fails only when the request can't be read; everything else is reported per output.
Result<Json> outcomes(JobHost& host, std::string_view body, ProbeCache* probes) {
  auto read = readJob(host.ffmpeg, body, probes);
  if (!read) return std::unexpected(read.error());
  const Job& job = *read;
  const VideoInfo& info = job.info;

  // Which of the request's screens each target serves: equal screens are
  // taken in order, as the grouping takes them.
  std::vector<bool> taken(job.req.Screens.size(), false);
  // Each request screen is matched at most once, so two equal screens in a target map to two
  // distinct indices; -1 when no untaken equal screen is left.
  auto indexOf = [&](const Screen& s) -> int {
    for (size_t i = 0; i < job.req.Screens.size(); ++i) {
      if (!taken[i] && job.req.Screens[i] == s) {
        taken[i] = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  };

  Json outputs = Json::array();
  // Equal check texts are merged across screens; warnings come first.
  std::vector<std::tuple<std::string, std::string, Json>> checks;
  std::map<std::string, size_t> checkAt;
  for (const target& t : job.targets) {
    Json o = Json::object();
    o["size"] = toJson(t.Size);
    Json labels = Json::array(), index = Json::array();
    for (const Screen& s : t.Screens) {
      labels.push_back(s.Label());
      int i = indexOf(s);
      index.push_back(i);
      for (auto& [level, text] : screenChecks(s, t, info)) {
        // The first occurrence of a text fixes its level and position; later ones only add their
        // screen index.
        auto [at, fresh] = checkAt.try_emplace(text, checks.size());
        if (fresh) checks.emplace_back(level, text, Json::array());
        std::get<2>(checks[at->second]).push_back(i);
      }
    }
    o["screens"] = labels;
    o["screenIndex"] = index;
    o["spec"] = t.Spec(info.fps);

    std::vector<std::string> files = outputFiles(job.req, t);
    Json existing = Json::array();
    for (const std::string& f : files) {
      std::error_code ec;
      // A file that can't be checked counts as not existing; a failed time read still lists the
      // file, with modified 0.
      if (fs::is_regular_file(pathFromUtf8(f), ec)) {
        int64_t at = modifiedMillis(pathFromUtf8(f), ec);
        existing.push_back(Json{{"path", f}, {"modified", at}});
      }
    }
    o["files"] = files;
    // One rendered set plus its copies; a target with a naming error writes none.
    o["fileSets"] = t.NameError.empty() ? 1 + filesFor(job.req.Path, t).copies.size() : 0;
    o["existing"] = existing;

    FitMode mode = ResolveMode(info.width, info.height, t.Size, t.Opt);
    ModeOutcome m{.mode = mode, .note = {}, .error = {}, .planError = {}, .plan = {}};
    // A naming error takes precedence over the mode, so no smart plan is requested for such a
    // target.
    if (!t.NameError.empty()) {
      m.error = Error{ErrorKind::Busy, t.NameError};
    } else if (mode == FitMode::Smart) {
      m = smartOutcome(host.smartPlan(info, t.Size), t);
    }
    Options opt = t.Opt;
    opt.Fit = m.mode;
    Layout layout = PlanLayout(info.width, info.height, t.Size, opt);
    std::string words;
    // Words describe the plan when there is one, the failure when smart was required, and
    // otherwise the tile layout, prefixed by the fallback reason when smart was skipped.
    if (m.plan) {
      words = m.note + ".";
    } else if (!m.planError.empty() && m.error) {
      words = "Smart extend would fail here: " + m.planError + ".";
    } else {
      words = layoutWords(m.mode, layout, t.Size.w);
      if (!m.planError.empty())
        words = "Smart extend isn’t possible here (" + m.planError +
                "), so whole tiles are used instead: " + words;
    }
    // Wrap always gets the copies-and-stretch note; other modes carry the smart note or fallback
    // note, which may be empty.
    std::string note = m.mode == FitMode::Wrap ? wrapNote(layout) : m.note;
    // A job notes the stripped version only for an output it makes.
    if (job.req.Stripped && !m.error) {
      std::string sn = stripNote(t.Size);
      note = note.empty() ? sn : note + ". " + sn;
    }
    o["mode"] = name(m.mode);
    o["layout"] = toJson(layout);
    o["words"] = words;
    if (m.plan) o["plan"] = m.plan->Describe();
    if (!m.planError.empty()) o["planError"] = m.planError;
    if (!note.empty()) o["note"] = note;
    if (m.error) o["error"] = m.error->message;
    if (job.req.Stripped) o["stripped"] = stripFits(t.Size);
    outputs.push_back(std::move(o));
  }
  Json list = Json::array();
  // Two passes order warnings before infos while keeping first-seen order within each level.
  for (const char* level : {"warn", "info"}) {
    for (auto& [lv, text, screens] : checks) {
      if (lv == level) list.push_back(Json{{"level", lv}, {"text", text}, {"screens", screens}});
    }
  }
  return Json{{"outputs", std::move(outputs)}, {"checks", std::move(list)}};
}

}  // namespace gb
