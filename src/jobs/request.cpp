/*
 * Decodes a job request from JSON and turns it into a Job ready to run. fromJson fills a
 * JobRequest field by field. readJob then adds each plain size as an enabled screen, checks the
 * start timecode and the source file, probes the source, groups the screens into targets and names
 * them. Both functions return at the first failure.
 */
#include "jobs/request.h"

#include "output/ltc.h"
#include "util/files.h"

namespace gb {

Status fromJson(const Json& j, JobRequest& out) {
  if (!j.is_object())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into a job request", j.type_name());
  if (auto st = readField(j, "path", out.Path); !st) return st;
  if (const Json* v = member(j, "screens")) {
    if (auto st = fromJson(*v, out.Screens); !st) return st;
  }
  // A missing or null "sizes" leaves out.Sizes as it was, while an array first clears the list.
  // Any item that fails to decode fails the whole request.
  if (const Json* v = member(j, "sizes"); v && !v->is_null()) {
    if (!v->is_array())
      return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into field sizes", v->type_name());
    out.Sizes.clear();
    for (const Json& item : *v) {
      gb::Size s;
      if (auto st = fromJson(item, s); !st) return st;
      out.Sizes.push_back(s);
    }
  }
  // An absent or null "options" keeps whatever out.Options already holds; only an object is
  // decoded into it.
  if (const Json* v = member(j, "options"); v && !v->is_null()) {
    if (!v->is_object())
      return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into field options", v->type_name());
    if (auto st = fromJson(*v, out.Options); !st) return st;
  }
  if (auto st = readField(j, "previewVideo", out.PreviewVideo); !st) return st;
  if (auto st = readField(j, "stripped", out.Stripped); !st) return st;
  return readField(j, "at", out.At);
}

Result<Job> readJob(const std::string& ffmpeg, std::string_view body, ProbeCache* probes) {
  Job job;
  auto parsed = parseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto st = fromJson(*parsed, job.req); !st) return std::unexpected(st.error());
  JobRequest& req = job.req;

  // Each size becomes a screen with just W, H and On set, appended after the named screens. A body
  // with sizes but no screens therefore still passes the emptiness check below.
  for (const gb::Size& s : req.Sizes) {
    Screen plain;
    plain.W = s.w;
    plain.H = s.h;
    plain.On = true;
    req.Screens.push_back(plain);
  }
  if (req.Screens.empty()) return fail(ErrorKind::Invalid, "tick at least one screen to make");

  // The options' settings were read into their values as the body was
  // decoded (fromJson of Options), catch-alls included.
  const Options& o = req.Options;

  if (auto tc = parseTimecode(o.TCStart); !tc) return std::unexpected(tc.error());

  if (auto st = checkSourceFile(req.Path, "file not found"); !st) return std::unexpected(st.error());
  // With a cache the probe may be reused; without one, Probe runs on each call.
  auto info = probes ? probes->probe(ffmpeg, req.Path) : Probe(ffmpeg, req.Path);
  if (!info) return std::unexpected(info.error());
  job.info = *info;

  job.targets = groupTargets(job.info.fps, req.Screens, o);
  if (job.targets.empty())
    return fail(ErrorKind::Invalid,
                "none of the ticked screens are used for this kind of content (scrolling or not)");

  for (const target& t : job.targets) {
    if (auto st = validSize(t.Size, t.Opt.Format); !st) {
      // A size error is prefixed with the first screen's label, as "<label>: <message>". A group
      // with no screens, or an unlabelled first screen, returns the error unchanged.
      std::string label = t.Screens.empty() ? std::string() : t.Screens.front().Label();
      if (label.empty()) return std::unexpected(st.error());
      return failFrom(st.error(), "{}: {}", label, st.error().message);
    }
  }
  nameTargets(req.Path, job.targets, job.info.fps);
  return job;
}

}  // namespace gb
