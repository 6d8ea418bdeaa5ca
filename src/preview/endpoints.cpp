#include "preview/endpoints.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "analysis/probe.h"
#include "analysis/probe_cache.h"
#include "preview/layout.h"
#include "preview/page.h"
#include "process/ffmpeg_run.h"
#include "util/files.h"
#include "util/io.h"
#include "util/text.h"

namespace gb {

int64_t PreviewStore::add(std::string src, std::vector<std::string> pages) {
  auto kept = std::make_shared<const std::vector<std::string>>(std::move(pages));
  MutexLock lock(shotsMu);
  int64_t id = ++counter_;
  shots_.push_back(previewShot{id, std::move(src), std::move(kept)});
  while (shots_.size() > kKept) shots_.pop_front();
  return id;
}

std::optional<previewPageRef> PreviewStore::previewPage(int64_t id, int64_t page) const {
  MutexLock lock(shotsMu);
  for (const previewShot& s : shots_) {
    if (s.id != id) continue;
    if (page < 0 || page >= int64_t(s.pages->size())) return std::nullopt;
    return previewPageRef{s.id, s.src, s.pages, &(*s.pages)[size_t(page)]};
  }
  return std::nullopt;
}

Result<Json> makePreview(PreviewStore& store, const std::string& ffmpeg, const VideoInfo& info,
                         const std::vector<target>& targets, const smart::PlanLookup& smartPlan, double at) {
  MutexLock making(store.previewMu);
  std::vector<previewItem> items = previewItems(info, targets, smartPlan);
  int pages = layoutPreview(items);
  double duration = longest(info.duration, targets);
  at = std::clamp(at, 0.0, std::max(duration, 0.0));
  auto still = previewStill(ffmpeg, info, items, pages, at);
  if (!still) return std::unexpected(still.error());
  int64_t id = store.add(info.path, std::move(*still));
  return Json{{"id", id},
              {"pages", pages},
              {"duration", jsonNumber(duration)},
              {"at", jsonNumber(at)},
              {"items", toJson(items)}};
}

std::string previewPictureName(std::string_view source, int64_t page) {
  std::string name(source.substr(0, source.size() - pathExtension(source).size()));
  name += "_PREVIEW_1920x1080";
  if (page >= 1) name += fmt::format("_page{}", page + 1);
  return name + ".png";
}

Result<std::string> previewSave(const PreviewStore& store, int64_t id, int64_t page) {
  auto found = store.previewPage(id, page);
  if (!found) return fail(ErrorKind::NotFound, "that preview has gone; it's being updated");
  std::string path = previewPictureName(found->src, page);
  if (auto st = writeFileAtomic(pathFromUtf8(path), *found->png); !st) return std::unexpected(st.error());
  return path;
}

Result<Json> previewSave(const PreviewStore& store, std::string_view body) {
  auto j = parseJson(body);
  if (!j) return std::unexpected(j.error());
  int64_t id = 0, page = 0;
  if (auto st = readField(*j, "id", id); !st) return std::unexpected(st.error());
  if (auto st = readField(*j, "page", page); !st) return std::unexpected(st.error());
  auto path = previewSave(store, id, page);
  if (!path) return std::unexpected(path.error());
  return Json{{"path", *path}};
}

Result<std::string> thumbPNG(const std::string& ffmpeg, const std::string& path, std::string_view at,
                             ProbeCache* probes) {
  // The path comes from the request: only an existing regular file is
  // handed to ffmpeg, and always as an absolute path, so that no text can
  // be read as one of ffmpeg's protocols ("concat:", "http:", ...).
  if (auto st = checkSourceFile(path, "can't find that file"); !st) return std::unexpected(st.error());
  const std::string& abs = path;
  // How the moment is reached depends on the source: a still picture has
  // one, and a container without an index to seek by is decoded from its
  // start (an input seek there can land where nothing decodes).
  auto info = probes ? probes->probe(ffmpeg, abs) : probeDescription(ffmpeg, abs);
  if (!info) return std::unexpected(info.error());
  std::string moment = at.empty() || info->still ? std::string("0") : std::string(at);
  std::vector<std::string> args = quietArgs();
  if (info->seekByDecoding) {
    args.insert(args.end(), {"-i", abs, "-ss", moment});
  } else {
    args.insert(args.end(), {"-ss", moment, "-i", abs});
  }
  // Pixels are made square first, so that non-square ones (DV) show at
  // their displayed width.
  args.insert(args.end(),
              {"-frames:v", "1", "-vf", "scale='trunc(iw*sar/2)*2':ih,setsar=1,scale=-2:'min(160,ih)'", "-f",
               "image2pipe", "-c:v", "png", "pipe:1"});
  auto run = FFmpegRun::start({}, ffmpeg, args, {.output = RunOutput::Text});
  if (!run) return std::unexpected(run.error());
  std::string png = run->readAll();
  if (auto st = run->status("no frame"); !st) return std::unexpected(st.error());
  // ffmpeg ends cleanly when the moment lies past the end of the video.
  if (png.empty()) return fail(ErrorKind::NotFound, "no frame at {}", moment);
  return png;
}

}  // namespace gb
