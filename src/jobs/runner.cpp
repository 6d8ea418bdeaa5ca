/*
 * Runs a conversion job on a detached thread and answers the status, check and cancel requests.
 * start reads the request and builds a JobState with one waiting entry per target, plus an
 * optional preview entry last, each with a work weight. It then hands that state to the host.
 * jobTask runs a TargetRun for each target in order, stops between targets on cancel, and makes
 * the preview video last. Each TargetRun stages its files through PartialFiles, commits them only
 * after the encode, stripped version and copies all succeed, then checks them and reports through
 * JobHost entries indexed by target position.
 */
#include "jobs/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "check/check.h"
#include "jobs/outcomes.h"
#include "jobs/request.h"
#include "log/format.h"
#include "log/log.h"
#include "output/encode.h"
#include "output/layout.h"
#include "output/loop.h"
#include "output/stripped.h"
#include "preview/layout.h"
#include "preview/video.h"
#include "smart/smart.h"
#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

namespace fs = std::filesystem;

// fps is floored at 1 and the length at 0.5 s, so a still or zero-length source still weighs
// something. For example, 25 fps for 10 s is frameWork(w, h) × 250.
double workOf(double w, double h, double fps, double seconds) {
  return frameWork(w, h) * std::max(fps, 1.0) * std::max(seconds, 0.5);
}

std::string fmtDuration(double seconds) {
  // Works in whole tenths. For 64.5 s, tenths is 645, giving h 0, m 1 and s10 45, so "1m4.5s". For
  // 3602 s, tenths is 36020, giving h 1, m 0 and s10 20, so "1h0m2s". A value of 0.04 s rounds to
  // 0 tenths and gives "0s".
  int64_t tenths = static_cast<int64_t>(std::llround(seconds * 10));
  if (tenths <= 0) return "0s";
  // Under one second the tenths are shown as milliseconds, so 0.4 s gives "400ms" and the result
  // is always a multiple of 100.
  if (tenths < 10) return fmt::format("{}ms", tenths * 100);
  int64_t h = tenths / 36000, m = tenths / 600 % 60, s10 = tenths % 600;
  std::string sec = s10 % 10 == 0 ? fmt::format("{}s", s10 / 10) : fmt::format("{}.{}s", s10 / 10, s10 % 10);
  if (h > 0) return fmt::format("{}h{}m{}", h, m, sec);
  if (m > 0) return fmt::format("{}m{}", m, sec);
  return sec;
}

namespace {

double targetFPS(const target& t, const VideoInfo& info) { return effectiveFPS(t.Opt, info.fps); }
// A still with no length of its own is rendered at a fixed length.
double targetDuration(const target& t, const VideoInfo& info) {
  const Options o = renderOptions(info, t.Opt);
  // A zero Duration from renderOptions falls back to the source's own duration.
  return o.Duration > 0 ? o.Duration : info.duration;
}

// The stage text of an output while it renders in `mode`.
const char* renderingStage(FitMode mode) {
  switch (mode) {
    case FitMode::Smart:
      return "Rendering with smart extend";
    case FitMode::Wrap:
      return "Rendering seamless copies";
    case FitMode::Cut:
      return "Rendering tiles edge to edge";
    case FitMode::Auto:
    case FitMode::Center:
      return "Rendering whole tiles";
  }
  // Reached only for a FitMode value outside the cases listed.
  return "";
}

// Removes what an earlier run of these outputs left when it was killed: the
// partial files of the rendered pair, the copies and their stripped versions,
// whether or not this run makes them. Only plain files are ours to remove.
void removeStalePartials(const TargetFiles& tf) {
  auto dropFile = [](const std::string& final) {
    const fs::path p = pathFromUtf8(partialPath(final));
    std::error_code ec;
    // symlink_status does not follow links, so a link or folder standing at a partial name is not
    // regular and stays.
    if (fs::symlink_status(p, ec).type() == fs::file_type::regular) fs::remove(p, ec);
  };
  auto drop = [&](const Outputs& o, FileFormat format) {
    for (const std::string* p : {&o.H264, &o.HAP}) {
      if (!p->empty()) dropFile(*p);
    }
    dropFile(strippedName(o.H264, o.HAP, format));
  };
  for (FileFormat format : {FileFormat::MP4, FileFormat::MOV}) {  // both extensions of a stripped version
    drop(tf.rendered, format);
    for (const Outputs& c : tf.copies) drop(c, format);
  }
}

// Logs each made file with its size, followed by its check: the summary when
// it passed, the differences as an error when not.
void logMade(const std::vector<std::string>& files, const std::vector<check::FileCheck>& checks) {
  // Checks are matched to files by path. A file whose check loop stopped before reaching it is
  // logged with its size only.
  for (const std::string& f : files) {
    logf("ok", "✓ {} ({})", pathBase(f), humanSize(pathFromUtf8(f)));
    for (const check::FileCheck& c : checks) {
      if (c.path == f) logf(c.passed ? "info" : "err", "{}", check::reportLine(c));
    }
  }
}

// Renders one target. Files go to their partial names, listed in `written`
// (partial name, final name) as they are started.
class TargetRun {
 public:
  // t_ refers into job.targets, so the Job must outlive this run and index must be a valid target
  // index.
  TargetRun(JobHost& host, std::stop_token stop, const Job& job, size_t index)
      : host_(host), stop_(std::move(stop)), job_(job), i_(index), t_(job.targets[index]) {}

  void run();

 private:
  void setProgress(double x) { host_.setProgress(i_, x); }
  Status render(FitMode mode, const smart::SmartPlan* plan, double mainShare);
  std::vector<check::FileCheck> checkMade();

  JobHost& host_;
  std::stop_token stop_;
  const Job& job_;
  size_t i_;
  const target& t_;
  // Gathers every partial file of this target across the encode, stripped and copy steps, so a
  // single commit or discard covers them all.
  PartialFiles written_;

  // A made file and what it should be; a copy is checked against its original.
  struct Made {
    std::string path;
    check::Expect expect;
    std::optional<size_t> copyOf;  // index in made_
  };
  // Filled in making order, so each original precedes its copies.
  std::vector<Made> made_;
};

// Opens every made file again. A copy is compared byte for byte with its
// checked original instead of being decoded again. Stops at a cancel,
// leaving the files not yet checked out.
std::vector<check::FileCheck> TargetRun::checkMade() {
  // The stage replaced here is kept and put back after checking.
  std::string stage = host_.setStage(i_, "Checking the made files");
  std::vector<check::FileCheck> out;
  for (const Made& m : made_) {
    if (m.copyOf) {
      // out stays index-aligned with made_ because each item either appends one entry or ends the
      // loop, so *m.copyOf indexes the original's result.
      out.push_back(check::checkCopy(out[*m.copyOf], m.path));
      continue;
    }
    // HAP files are decoded with the HAP-capable ffmpeg. The first argument passed is host_.ffmpeg
    // whatever the format.
    const std::string& ffmpeg = m.expect.format == FileFormat::HAP ? host_.ffmpegHap : host_.ffmpeg;
    auto c = check::checkFile(host_.ffmpeg, ffmpeg, m.path, m.expect, stop_);
    // A failed check call ends the loop, so the remaining files get no check entry.
    if (!c) break;
    out.push_back(std::move(*c));
  }
  // A made output keeps the stage of its last making step.
  host_.setStage(i_, std::move(stage));
  return out;
}

Status TargetRun::render(FitMode mode, const smart::SmartPlan* plan, double mainShare) {
  const VideoInfo& info = job_.info;
  // Stale partials of the rendered pair and of every copy set are cleared before new ones are
  // created at those names.
  TargetFiles tf = filesFor(job_.req.Path, t_);
  removeStalePartials(tf);
  Outputs main;
  // Partial files are created only for the formats this target outputs. main receives their
  // partial names, so the encoder writes only to partial paths.
  for (auto [final, into] :
       {std::pair{&tf.rendered.H264, &main.H264}, std::pair{&tf.rendered.HAP, &main.HAP}}) {
    if (final->empty()) continue;
    auto name = written_.create(*final);
    if (!name) return std::unexpected(name.error());
    *into = std::move(*name);
  }
  // The HAP-capable ffmpeg is used whenever a HAP file is rendered, even alongside H264.
  const std::string& ffmpeg = tf.rendered.HAP.empty() ? host_.ffmpeg : host_.ffmpegHap;
  // Encoding fills 0..mainShare of the entry's progress. With mainShare 0.8, an encode at 0.5
  // shows 0.4.
  ProgressFn mainProgress = [this, mainShare](double x) { setProgress(x * mainShare); };

  Options opt = t_.Opt;
  if (mode == FitMode::Smart) {
    if (auto st = smart::EncodeSmart(stop_, ffmpeg, info, *plan, mainProgress, opt, main); !st) return st;
  } else {
    // opt.Fit takes the resolved mode, which smartOutcome may have changed away from the target's
    // own setting.
    opt.Fit = mode;
    if (mode == FitMode::Wrap) {
      host_.updateOutput(
          i_, [&](OutputState& e) { e.Note = wrapNote(PlanLayout(info.width, info.height, t_.Size, opt)); });
    }
    if (auto st = Encode(stop_, ffmpeg, info, t_.Size, mainProgress, opt, main); !st) return st;
  }
  // Maps each final name to its made_ index, so a copy can reuse its original's expectation and
  // point at its result.
  std::map<std::string, size_t> madeAt;  // final path -> index in made_
  auto made = [&](const std::string& path, check::Expect e, std::optional<size_t> copyOf = {}) {
    madeAt[path] = made_.size();
    made_.push_back({path, std::move(e), copyOf});
  };
  for (const std::string* p : {&tf.rendered.H264, &tf.rendered.HAP}) {
    // made_ records final paths because checkMade runs after commit, when the files stand at those
    // names.
    if (!p->empty()) made(*p, check::expectRendered(*p, t_.Size, t_.Opt, info));
  }

  std::string stripped;
  if (job_.req.Stripped) {
    // When stripFits rejects the size no stripped file is made, but stripNote is still added for
    // the entry.
    if (stripFits(t_.Size)) {
      host_.setStage(i_, "Making the 1920 × 1080 stripped version");
      std::string finalName = strippedName(tf.rendered.H264, tf.rendered.HAP, opt.Format);
      auto name = written_.create(finalName);
      if (!name) return std::unexpected(name.error());
      stripped = std::move(*name);
      // The expectation names the stripped version's source by its final name, preferring H264.
      // The encode reads the partial file of that same choice.
      const std::string& madeFrom = tf.rendered.H264.empty() ? tf.rendered.HAP : tf.rendered.H264;
      made(finalName, check::expectStripped(finalName, madeFrom, t_.Opt, info));
      const std::string& input = main.H264.empty() ? main.HAP : main.H264;
      // The stripped step fills the rest of the bar. With mainShare 0.8, half the strip shows 0.9.
      ProgressFn stripProgress = [this, mainShare](double x) {
        setProgress(mainShare + x * (1 - mainShare));
      };
      if (auto st = makeStripped(stop_, host_.ffmpeg, info, t_.Size, input, opt, stripped, stripProgress);
          !st) {
        return st;
      }
    }
    host_.addNote(i_, stripNote(t_.Size));
  }

  if (!tf.copies.empty()) {
    host_.setStage(i_, "Saving copies for the other screens");
    for (const Outputs& set : tf.copies) {
      std::vector<std::pair<std::string, std::string>> copies;  // from, final
      if (!set.H264.empty()) copies.emplace_back(tf.rendered.H264, set.H264);
      if (!set.HAP.empty()) copies.emplace_back(tf.rendered.HAP, set.HAP);
      if (!stripped.empty())
        copies.emplace_back(strippedName(tf.rendered.H264, tf.rendered.HAP, opt.Format),
                            strippedName(set.H264, set.HAP, opt.Format));
      for (const auto& [original, to] : copies) {
        // The original is not committed yet, so its bytes are read from its partial name.
        std::string from = partialPath(original);
        // madeAt.at finds the original because every copied source was recorded above, as a
        // rendered file or as the stripped version. The copy is also recorded under its own final
        // name.
        made(to, made_[madeAt.at(original)].expect, madeAt.at(original));
        auto into = written_.create(to);
        if (!into) return std::unexpected(into.error());
        if (auto st = copyFile(pathFromUtf8(from), pathFromUtf8(*into)); !st) return st;
      }
    }
  }

  // Everything is made: move the files into place.
  return written_.commit();
}

void TargetRun::run() {
  const VideoInfo& info = job_.info;
  auto t0 = std::chrono::steady_clock::now();
  size_t n = job_.targets.size();
  logf("step", "File {} of {}: {} × {}", i_ + 1, n, t_.Size.w, t_.Size.h);

  double fps = targetFPS(t_, info), dur = targetDuration(t_, info);
  // mainShare is 1 when no stripped version is made. If the target's work w equals the 1920 × 1080
  // work s, mainShare is 1 / 1.6 = 0.625.
  double mainShare = 1;
  if (job_.req.Stripped && stripFits(t_.Size)) {
    double w = workOf(t_.Size.w, t_.Size.h, fps, dur), s = workOf(1920, 1080, fps, dur);
    mainShare = w / (w + 0.6 * s);
  }

  host_.updateOutput(i_, [](OutputState& e) { e.Began = nowMillis(); });
  FitMode mode = ResolveMode(info.width, info.height, t_.Size, t_.Opt);
  std::string note;
  Status outcome;  // success until a step fails
  // A target whose names could not be settled fails without rendering, yet still reaches
  // finishOutput below.
  if (!t_.NameError.empty()) outcome = fail(ErrorKind::Busy, t_.NameError);
  smart::PlanRef plan;
  if (outcome && mode == FitMode::Smart) {
    host_.updateOutput(i_, [](OutputState& e) {
      e.Status = OutputStatus::Analysing;
      e.Stage = "Working out the smart extend";
      e.Mode = FitMode::Smart;
    });
    // smartOutcome may replace Smart with another mode and a note, or set an error that skips
    // rendering.
    ModeOutcome m = smartOutcome(host_.smartPlan(info, t_.Size), t_);
    mode = m.mode;
    note = m.note;
    plan = m.plan;
    if (m.error) outcome = std::unexpected(*m.error);
  }
  // Mode and note are published even on failure; status and stage change only for a target about
  // to render.
  host_.updateOutput(i_, [&](OutputState& e) {
    e.Mode = mode;
    e.Note = note;
    if (outcome) {
      e.Status = OutputStatus::Running;
      e.Stage = renderingStage(mode);
    }
  });
  if (outcome) outcome = render(mode, plan.get(), mainShare);
  if (!outcome) {
    // Any failure removes the partial files still listed. Files already renamed by a commit that
    // later failed are no longer at their partial names, so they stay.
    written_.discard();
  }
  // The files are in place and stay whatever the check finds.
  std::vector<check::FileCheck> checks;
  if (outcome) {
    // Checks run only after a successful commit, and progress reaches 1 only after them.
    host_.updateOutput(i_, [](OutputState& e) { e.Encoded = nowMillis(); });
    checks = checkMade();
    host_.setProgress(i_, 1);
  }

  // finishOutput stores the outcome and checks and returns the entry, whose Error, Files and
  // Checks are logged below.
  const OutputState e = host_.finishOutput(i_, outcome, std::move(checks));
  if (!outcome) {
    logf("err", "✗ {} × {} failed: {}", t_.Size.w, t_.Size.h, e.Error);
    return;
  }
  logMade(e.Files, e.Checks);
  logf("info", "Took {}",
       fmtDuration(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
}

// The job's last step: the 1920 × 1080 preview video of all ribbons, into
// the entry `index`. Made only when every output above it was made. Pages
// are written under their partial names and moved into place together once
// all are made, so a failed run leaves an earlier run's preview as it was.
void previewVideoStep(JobHost& host, std::stop_token stop, const VideoInfo& info,
                      const std::vector<target>& targets, size_t index) {
  if (!host.madeBefore(index)) {
    host.updateOutput(index, [](OutputState& e) {
      e.Status = OutputStatus::Error;
      e.Error = "Not made, because a file above wasn't made";
    });
    return;
  }
  logf("step", "Making the 1920 × 1080 preview video");
  std::vector<previewItem> items = previewItems(info, targets, host.smartPlans.lookup(host.ffmpeg, info));
  // The page count decides how many files the step makes and checks.
  int pages = layoutPreview(items);
  std::vector<std::string> files = previewVideoFiles(info.path, pages);
  host.updateOutput(index, [&](OutputState& e) {
    e.Status = OutputStatus::Running;
    e.Began = nowMillis();
    e.Path = files.front();
    e.Files = files;
    e.Stage = "Making the preview video";
    if (pages >= 2)
      e.Note = fmt::format("{} pages, one video each, as the ribbons don't all fit on one 1920 × 1080 frame",
                           pages);
  });
  double length = longest(info.still ? kStillSeconds : info.duration, targets);
  // The preview uses the first target's frame rate, or the default options' rate when there are no
  // targets.
  double fps = targets.empty() ? effectiveFPS(Options{}, info.fps) : targetFPS(targets.front(), info);

  PartialFiles saving;
  std::vector<std::string> partials;
  Status outcome;
  // Creation stops at the first failure; the pages already created are removed by discard below.
  for (const std::string& f : files) {
    auto name = saving.create(f);
    if (!name) {
      outcome = std::unexpected(name.error());
      break;
    }
    partials.push_back(std::move(*name));
  }
  ProgressFn progress = [&host, index](double x) { host.setProgress(index, x); };
  if (outcome)
    outcome = makePreviewVideo(stop, host.ffmpeg, info, items, pages, length, fps, partials, progress);
  // True exactly when commit is about to run, which decides below whether final pages may already
  // have been replaced.
  const bool movingBegan = bool(outcome);
  if (outcome) outcome = saving.commit();
  if (!outcome) {
    // The pages are one set. Until the first move an earlier run's set is
    // still whole and stays; once moving has begun it is mixed with this
    // run's pages, so every page of the list goes.
    if (movingBegan) {
      for (const std::string& f : files) removeFileQuietly(f);
    }
    saving.discard();
  }
  std::vector<check::FileCheck> checks;
  if (outcome) {
    host.updateOutput(index, [](OutputState& e) {
      e.Stage = "Checking the made files";
      e.Encoded = nowMillis();
    });
    for (const std::string& f : files) {
      // Every page is checked against the same expectation; a failed check call stops the loop.
      auto c = check::checkFile(host.ffmpeg, host.ffmpeg, f, check::expectPreview(fps, length, info), stop);
      if (!c) break;
      checks.push_back(std::move(*c));
    }
    // As for target outputs, the entry keeps its making stage after checking.
    host.setStage(index, "Making the preview video");
  }

  const OutputState e = host.finishOutput(index, outcome, std::move(checks));
  if (!outcome) {
    logf("err", "✗ Preview video failed: {}", e.Error);
    return;
  }
  logMade(files, e.Checks);
}

// Runs on the detached thread. The shared_ptr keeps the Job alive after start returns, and the
// stop source copy shares its stop state with the one held for cancel.
void jobTask(JobHost& host, std::stop_source source, std::shared_ptr<const Job> job,
             std::optional<size_t> preview) {
  std::stop_token stop = source.get_token();
  for (size_t i = 0; i < job->targets.size(); ++i) {
    TargetRun(host, stop, *job, i).run();
    // On cancel the current target still finishes its own discard and report, but no later target
    // starts and the preview is skipped.
    if (stop.stop_requested()) break;
  }
  if (preview && !stop.stop_requested()) previewVideoStep(host, stop, job->info, job->targets, *preview);
  const JobState s = host.finishJob();
  size_t made =
      static_cast<size_t>(std::count_if(s.outputs.begin(), s.outputs.end(),
                                        [](const OutputState& o) { return o.Status == OutputStatus::Done; }));
  logf("step", "Finished: {} of {} made in {}", made, s.outputs.size(),
       fmtDuration(static_cast<double>(s.finished - s.started) / 1000.0));
  // Marks the shared stop state as requested, so a later cancel through the callback given to
  // beginJob changes nothing.
  source.request_stop();
}

}  // namespace

Result<Json> start(JobHost& host, std::string_view body) {
  auto read = readJob(host.ffmpeg, body);
  if (!read) return std::unexpected(read.error());
  // The Job is shared read-only with the task thread.
  auto job = std::make_shared<const Job>(std::move(*read));
  const VideoInfo& info = job->info;
  const JobRequest& req = job->req;

  std::stop_source source;
  std::optional<size_t> preview;
  // The outputs are listed before the job is taken on, outside the lock.
  JobState fresh;
  {
    fresh.source = req.Path;
    fresh.started = nowMillis();
    double longest = 0;
    // Each weight estimates work. Smart extend costs 1.5×, and a stripped version adds 0.6 of a
    // 1920 × 1080 encode. With work W and strip work S, a smart target with a stripped version
    // weighs 1.5W + 0.6S.
    for (const target& t : job->targets) {
      double fps = targetFPS(t, info), dur = targetDuration(t, info);
      longest = std::max(longest, dur);
      bool strip = req.Stripped && stripFits(t.Size);
      OutputState o;
      o.Size = t.Size;
      o.Files = outputFiles(req, t);
      for (const Screen& s : t.Screens) {
        if (std::string l = s.Label(); !l.empty()) o.Screens.push_back(l);
      }
      o.Weight = workOf(t.Size.w, t.Size.h, fps, dur);
      if (ResolveMode(info.width, info.height, t.Size, t.Opt) == FitMode::Smart) o.Weight *= 1.5;
      if (strip) o.Weight += 0.6 * workOf(1920, 1080, fps, dur);
      o.Spec = t.Spec(info.fps);
      o.Layout = PlanLayout(info.width, info.height, t.Size, t.Opt);
      o.Path = o.Files.empty() ? "" : o.Files.front();
      o.Status = OutputStatus::Waiting;
      fresh.outputs.push_back(std::move(o));
    }
    // The preview entry goes last, so its index equals the target count. It weighs half a 1920 ×
    // 1080 encode of the longest duration, at the first target's fps, or 30 with no targets.
    if (req.PreviewVideo) {
      preview = fresh.outputs.size();
      double fps = job->targets.empty() ? 30 : targetFPS(job->targets.front(), info);
      OutputState o;
      o.Size = {1920, 1080};
      o.Screens = {"Preview video"};
      o.Spec = "MP4, for checking and sign-off";
      // Listed as one page here; previewVideoStep replaces Files once the page count is known.
      o.Files = previewVideoFiles(req.Path, 1);
      o.Path = o.Files.front();
      o.Status = OutputStatus::Waiting;
      o.Weight = 0.5 * workOf(1920, 1080, fps, longest);
      fresh.outputs.push_back(std::move(o));
    }
  }
  // beginJob refuses while a job runs. The callback requests stop on a copy of the source, which
  // the task's copy shares.
  if (!host.beginJob(std::move(fresh), [source]() mutable { source.request_stop(); }))
    return fail(ErrorKind::Busy, "a conversion is already running");

  size_t n = job->targets.size();
  logf("step", "Making {} file set{} from {}", n, n == 1 ? "" : "s", info.name);
  for (size_t i = 0; i < n; ++i) {
    const target& t = job->targets[i];
    std::string names;
    // A target with a name error lists no files.
    for (const std::string& f : t.NameError.empty() ? t.files(req.Path) : std::vector<std::string>()) {
      if (!names.empty()) names += ", ";
      names += pathBase(f);
    }
    logf("info", "{}. {} × {} · {} · {}", i + 1, t.Size.w, t.Size.h, t.Spec(info.fps), names);
  }
  // host is passed by reference, so it must outlive the detached task.
  std::thread(jobTask, std::ref(host), source, job, preview).detach();
  return Json{{"ok", true}};
}

Json status(JobHost& host) {
  JobState copy = host.snapshot();
  copy.now = nowMillis();
  // left is -1 when timeLeft gives no estimate.
  if (copy.running) copy.left = timeLeft(copy, copy.now).value_or(-1);
  return toJson(copy);
}

Result<Json> checkAgain(JobHost& host, std::string_view body) {
  auto req = parseJson(body);
  if (!req) return std::unexpected(req.error());
  if (!req->is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a check request", req->type_name());
  std::string path;
  if (auto st = readField(*req, "path", path); !st) return std::unexpected(st.error());
  if (path.empty()) return fail(ErrorKind::Invalid, "no file given");
  // A file recorded by the current job uses its recorded expectation and ignores any settings in
  // the body; any other file needs them.
  std::optional<check::Expect> expect = host.recordedExpect(path);
  if (!expect) {
    auto e = check::expectFromJson(*req);
    if (!e) return std::unexpected(e.error());
    expect = std::move(*e);
  }
  std::error_code ec;
  if (!fs::exists(pathFromUtf8(path), ec)) return fail(ErrorKind::NotFound, "can't find that file");
  auto c = check::checkFile(host.ffmpeg, host.ffmpegHap, path, *expect);
  // Recording lets a job entry take the new result.
  host.recordCheck(*c);
  logf(c->passed ? "info" : "err", "{}", check::reportLine(*c));
  return check::toJson(*c);
}

Json cancelJob(JobHost& host) {
  host.cancelJob();
  return Json{{"ok", true}};
}

}  // namespace gb
