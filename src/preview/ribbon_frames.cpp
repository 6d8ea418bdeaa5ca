#include "preview/ribbon_frames.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <thread>

#include "output/encode.h"
#include "preview/grab.h"
#include "preview/parallel.h"
#include "preview/repeat.h"
#include "process/ffmpeg_run.h"
#include "smart/smart.h"
#include "util/io.h"
#include "util/semaphore.h"

namespace gb {

std::string ribbonGraph(const VideoInfo& info, const previewItem& item) {
  Options o = item.opt;
  o.FPS = 0;  // a single frame needs no frame-rate step
  return FilterGraph(info, item.Size, o) +
         ";[pre]scale=in_color_matrix=bt601:in_range=tv:flags=bicubic+"
         "accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24[o]";
}

std::vector<std::string> seekInput(const VideoInfo& info, double t) {
  if (info.seekByDecoding) return {"-i", info.path};
  return {"-ss", fmt::format("{:.3f}", t), "-i", info.path};
}

std::string seekFilter(const VideoInfo& info, double t) {
  // Frame times start at 0 whatever the stream's own start time, as ffmpeg
  // shifts them; the first frame at or after `t` passes, as with -ss.
  if (!info.seekByDecoding || t <= 0) return "";
  return fmt::format("trim=start={:.3f},", t);
}

namespace {

// `graph` with `filter` (ending in ",") put first on input 0's video.
std::string afterInput(std::string graph, const std::string& filter) {
  constexpr std::string_view kInput = "[0:v]";
  if (!filter.empty() && graph.starts_with(kInput)) graph.insert(kInput.size(), filter);
  return graph;
}

}  // namespace

Result<std::vector<uint8_t>> ribbonFrame(const std::string& ffmpeg, const VideoInfo& info, double t,
                                         const previewItem& item, std::stop_token stop) {
  if (item.Mode == FitMode::Smart) {
    // The plan came from the plan cache when the item was made.
    if (!item.plan)
      return fail(ErrorKind::Invalid, "smart extend isn't possible for {} × {}", item.Size.w, item.Size.h);
    const smart::SmartPlan& plan = *item.plan;
    std::vector<std::string> args = seekInput(info, t);
    args.insert(
        args.end(),
        {"-frames:v", "1", "-an", "-vf",
         fmt::format("{}scale={}:{}:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24",
                     seekFilter(info, t), plan.SrcW, plan.H),
         "-f", "rawvideo", "pipe:1"});
    auto frame = grabRGB(ffmpeg, args, size_t(plan.SrcW) * size_t(plan.H) * 3, stop);
    if (!frame) return std::unexpected(frame.error());
    std::vector<uint8_t> out(size_t(plan.OutW) * size_t(plan.H) * 3);
    smart::renderSmartFrame(plan, *frame, out);
    return out;
  }
  size_t n = size_t(item.Size.w) * size_t(item.Size.h) * 3;
  std::vector<std::string> args = seekInput(info, t);
  args.insert(args.end(), {"-filter_complex", afterInput(ribbonGraph(info, item), seekFilter(info, t)),
                           "-map", "[o]", "-frames:v", "1", "-f", "rawvideo", "pipe:1"});
  return grabRGB(ffmpeg, args, n, stop);
}

namespace {

// `graph` with the pad `from` read from "[<to>]" and every other pad label
// given the prefix "k<k>_", so that several ribbons' graphs can live side
// by side in one filter graph.
std::string relabel(std::string_view graph, size_t k, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < graph.size()) {
    size_t open = graph.find('[', i);
    size_t close = open == std::string_view::npos ? open : graph.find(']', open);
    if (close == std::string_view::npos) break;
    out.append(graph.substr(i, open - i));
    std::string_view label = graph.substr(open + 1, close - open - 1);
    out += label == from ? fmt::format("[{}]", to) : fmt::format("[k{}_{}]", k, label);
    i = close + 1;
  }
  out.append(graph.substr(i));
  return out;
}

// Fills `frame` from the start of the file `path`; false when the file
// can't be read or is shorter.
bool readFrame(const std::string& path, std::vector<uint8_t>& frame) {
  auto fd = openFile(pathFromUtf8(path), O_RDONLY);
  if (!fd) return false;
  auto got = readFull(fd->get(), std::span(reinterpret_cast<char*>(frame.data()), frame.size()));
  return got && *got == frame.size();
}

// Writes `data` to a new file `path` (no flush to disk: it lives for one
// run).
Status writeWhole(const std::string& path, std::string_view data) {
  auto fd = openFile(pathFromUtf8(path), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = writeAll(fd->get(), data, path); !st) return st;
  return fd->close(path);
}

}  // namespace

namespace {

// One branch of a shared grab: a graph reading "[0:v]" and ending in "[o]",
// and the bytes of the frame it gives.
struct grabBranch {
  std::string graph;
  size_t bytes = 0;
};

// The frames of `branches` at `t` seconds from one ffmpeg run: the moment is
// decoded once and split into every branch. One result per branch; one the
// run did not deliver gets the run's "couldn't read a frame: ..." error.
std::vector<Result<std::vector<uint8_t>>> sharedGrab(const std::string& ffmpeg, const VideoInfo& info,
                                                     double t, const std::vector<grabBranch>& branches,
                                                     std::stop_token stop) {
  std::vector<Result<std::vector<uint8_t>>> out;
  if (branches.empty()) return out;
  auto failAll = [&](const std::unexpected<Error>& e) {
    out.assign(branches.size(), e);
    return out;
  };
  // Each branch's frame goes to a file of its own in a private folder, as
  // ffmpeg writes every output through its own buffer.
  auto dir = makeTempDir("vistrope-grab-");
  if (!dir) return failAll(failFrom(dir.error(), "couldn't read a frame: {}", dir.error().message));

  // Branches whose first chain of filters is the same (ribbons of one tile
  // size scale the source alike) share that chain: the source is scaled
  // once per distinct chain, then split to each branch's remaining graph.
  struct head {
    std::string chain;       // the filters of the first chain
    std::vector<size_t> of;  // the branches that start with it
  };
  std::vector<head> heads;
  std::vector<std::string> firstLabel(branches.size()), rest(branches.size()), mapLabel(branches.size());
  for (size_t k = 0; k < branches.size(); ++k) {
    std::string_view g = branches[k].graph;
    constexpr std::string_view kInput = "[0:v]";
    size_t open = g.find('[', kInput.size());
    size_t close = open == std::string_view::npos ? open : g.find(']', open);
    if (!g.starts_with(kInput) || close == std::string_view::npos) {
      // Not of the usual shape: the whole graph is this branch's own.
      heads.push_back({"null", {k}});
      firstLabel[k] = "0:v";
      rest[k] = std::string(g);
      continue;
    }
    std::string chain(g.substr(kInput.size(), open - kInput.size()));
    firstLabel[k] = std::string(g.substr(open + 1, close - open - 1));
    rest[k] = std::string(g.substr(close + 1));
    if (rest[k].starts_with(';')) rest[k].erase(0, 1);
    auto same = std::find_if(heads.begin(), heads.end(), [&](const head& h) { return h.chain == chain; });
    if (same == heads.end()) {
      heads.push_back({std::move(chain), {k}});
    } else {
      same->of.push_back(k);
    }
  }
  std::string graph = fmt::format("[0:v]{}split={}", seekFilter(info, t), heads.size());
  for (size_t j = 0; j < heads.size(); ++j) graph += fmt::format("[g{}]", j);
  for (size_t j = 0; j < heads.size(); ++j) {
    graph += fmt::format(";[g{}]{},split={}", j, heads[j].chain, heads[j].of.size());
    for (size_t k : heads[j].of) graph += fmt::format("[h{}]", k);
  }
  for (size_t k = 0; k < branches.size(); ++k) {
    std::string input = fmt::format("h{}", k);
    mapLabel[k] = firstLabel[k] == "o" ? input : fmt::format("k{}_o", k);
    if (!rest[k].empty()) graph += ";" + relabel(rest[k], k, firstLabel[k], input);
  }
  std::vector<std::string> args = quietArgs();
  std::vector<std::string> seek = seekInput(info, t);
  args.insert(args.end(), seek.begin(), seek.end());
  std::vector<std::string> outputs;
  for (size_t k = 0; k < branches.size(); ++k)
    outputs.push_back(utf8Path(dir->path() / fmt::format("{}.rgb", k)));
  // The graph grows with every branch, past what one argument may hold for
  // a long list of screens; ffmpeg reads it from a file instead.
  std::string graphFile = utf8Path(dir->path() / "graph.txt");
  if (auto st = writeWhole(graphFile, graph); !st)
    return failAll(failFrom(st.error(), "couldn't read a frame: {}", st.error().message));
  args.insert(args.end(), {"-filter_complex_script", graphFile});
  for (size_t k = 0; k < branches.size(); ++k)
    args.insert(args.end(),
                {"-map", "[" + mapLabel[k] + "]", "-frames:v", "1", "-f", "rawvideo", outputs[k]});

  auto run = FFmpegRun::start(stop, ffmpeg, args, {.output = RunOutput::Text, .keepErrors = true});
  if (!run) return failAll(failFrom(run.error(), "couldn't read a frame: {}", run.error().message));
  run->readAll();
  // The error output is whole only once the run has finished.
  const RunEnd& end = run->finish();
  const Error why = grabError(end, run->errorOutput());
  for (size_t k = 0; k < branches.size(); ++k) {
    std::vector<uint8_t> frame(branches[k].bytes);
    if (readFrame(outputs[k], frame)) {
      out.emplace_back(std::move(frame));
    } else {
      out.emplace_back(std::unexpected(why));
    }
  }
  return out;
}

// The graph of a smart ribbon's grab: the source at the plan's tile size,
// packed RGB, as ribbonFrame grabs it.
std::string smartGrabGraph(const smart::SmartPlan& plan) {
  return fmt::format(
      "[0:v]scale={}:{}:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24[o]",
      plan.SrcW, plan.H);
}

// The branch of a ribbon that is not smart: its own graph, or for whole
// tiles the graph of a narrower ribbon that widenBranch widens again.
grabBranch plainBranch(const VideoInfo& info, const previewItem& it,
                       const std::optional<tileRepeat>& repeat) {
  if (!repeat) return {ribbonGraph(info, it), size_t(it.Size.w) * size_t(it.Size.h) * 3};
  previewItem narrow = it;
  narrow.Size = repeat->grabbed;
  return {ribbonGraph(info, narrow), size_t(narrow.Size.w) * size_t(narrow.Size.h) * 3};
}

Result<std::vector<uint8_t>> widenBranch(Result<std::vector<uint8_t>> got, const previewItem& it,
                                         const std::optional<tileRepeat>& repeat) {
  if (!got || !repeat) return got;
  return widenFrame(*got, *repeat, it.Size.w, it.Size.h);
}

}  // namespace

std::vector<Result<std::vector<uint8_t>>> ribbonFrames(const std::string& ffmpeg, const VideoInfo& info,
                                                       double t, const std::vector<const previewItem*>& items,
                                                       std::stop_token stop) {
  std::vector<grabBranch> branches;
  std::vector<std::optional<tileRepeat>> repeats;
  for (const previewItem* it : items) {
    repeats.push_back(tileRepeatOf(info, *it));
    branches.push_back(plainBranch(info, *it, repeats.back()));
  }
  auto got = sharedGrab(ffmpeg, info, t, branches, stop);
  for (size_t k = 0; k < got.size(); ++k) got[k] = widenBranch(std::move(got[k]), *items[k], repeats[k]);
  return got;
}

double previewGrabTime(const VideoInfo& info, double at) {
  // A still picture is the same at every moment; it has only one to grab.
  if (info.still) return 0;
  if (!(info.duration > 0.1)) return at;
  double t = std::fmod(at, info.duration);
  double limit = info.duration - 1 / std::max(info.fps, 1.0) - 0.02;
  if (t > limit) t = std::max(limit, 0.0);
  return t;
}

previewFrameSet previewFrames(const std::string& ffmpeg, const VideoInfo& info,
                              const std::vector<previewItem>& items, double t) {
  previewFrameSet set;
  set.frames.assign(items.size(), fail(""));
  set.atStart.assign(items.size(), 0);
  // The branches of one shared run: each ribbon's own graph, and for smart
  // ribbons one grab at tile size per distinct tile size, each rebuilt with
  // its own plan from that grab.
  std::vector<grabBranch> branches;
  std::vector<size_t> branchOf(items.size(), SIZE_MAX);
  std::vector<std::optional<tileRepeat>> repeats(items.size());
  std::map<std::pair<int, int>, size_t> smartBranch;
  for (size_t i = 0; i < items.size(); ++i) {
    const previewItem& it = items[i];
    if (it.Mode == FitMode::Smart) {
      if (!it.plan) continue;  // grabbed alone, which says why it can't be
      const smart::SmartPlan& plan = *it.plan;
      auto [pos, fresh] = smartBranch.try_emplace({plan.SrcW, plan.H}, branches.size());
      if (fresh) branches.push_back({smartGrabGraph(plan), size_t(plan.SrcW) * size_t(plan.H) * 3});
      branchOf[i] = pos->second;
    } else {
      branchOf[i] = branches.size();
      repeats[i] = tileRepeatOf(info, it);
      branches.push_back(plainBranch(info, it, repeats[i]));
    }
  }
  std::vector<size_t> alone;
  if (branches.size() >= 2) {
    std::vector<Result<std::vector<uint8_t>>> got = sharedGrab(ffmpeg, info, t, branches, {});
    std::vector<size_t> smart;
    for (size_t i = 0; i < items.size(); ++i) {
      if (branchOf[i] == SIZE_MAX || !got[branchOf[i]]) {
        alone.push_back(i);
      } else if (items[i].Mode == FitMode::Smart) {
        smart.push_back(i);
      } else {
        set.frames[i] =
            widenBranch(std::move(got[branchOf[i]]), items[i], repeats[i]);  // a branch of its own
      }
    }
    forEachParallel(smart.size(), [&](size_t k) {
      const previewItem& it = items[smart[k]];
      std::vector<uint8_t> out(size_t(it.plan->OutW) * size_t(it.plan->H) * 3);
      smart::renderSmartFrame(*it.plan, *got[branchOf[smart[k]]], out);
      set.frames[smart[k]] = std::move(out);
    });
  } else {
    for (size_t i = 0; i < items.size(); ++i) alone.push_back(i);
  }
  // A lone ribbon, and any the shared run missed, are grabbed on their own,
  // at most 3 at once, at t and, failing that, once more at 0 s.
  Semaphore gate(3);
  std::vector<std::jthread> tasks;
  for (size_t i : alone) {
    tasks.emplace_back([&, i] {
      gate.acquire();
      set.frames[i] = ribbonFrame(ffmpeg, info, t, items[i]);
      if (!set.frames[i] && t > 0) {
        set.frames[i] = ribbonFrame(ffmpeg, info, 0, items[i]);
        set.atStart[i] = set.frames[i].has_value();
      }
      gate.release();
    });
  }
  return set;
}

}  // namespace gb
