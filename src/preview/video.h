// The 1920 × 1080 preview video of all ribbons of a job: one ffmpeg run per
// preview page, the page's caption image as a still background and every
// rendered output file, looped, pasted onto it row by row exactly where the
// preview still shows it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "preview/layout.h"
#include "process/ffmpeg_run.h"
#include "util/result.h"

namespace gb {

// One file per preview page, in page order, next to the source:
// stem_PREVIEW_1920x1080.mp4, then stem_PREVIEW_1920x1080_page2.mp4, ...
std::vector<std::string> previewVideoFiles(std::string_view source, int pages);

// The filter graph of page `page`: input 0 is the page image, inputs 1, 2,
// ... the rendered files of the items on that page in item order; the
// result is labelled "[v]".
std::string previewVideoGraph(const std::vector<previewItem>& items, int page);

// The ffmpeg arguments that make page `page` into `out`, `length` seconds
// long at `fps`, from the page image `pageImage`; with the source's sound,
// looped, when it has any. `soundInput`, when not empty, replaces the input
// arguments of that sound (a looped source, see output/loop.h).
std::vector<std::string> previewVideoArgs(const VideoInfo& info, const std::vector<previewItem>& items,
                                          int page, double length, double fps, const std::string& pageImage,
                                          const std::string& out,
                                          const std::vector<std::string>& soundInput = {});

// Makes one file per page (`files`, page order, made by the caller before)
// from laid-out `items`.
// Pages are made one after another; the first failure ends the run with
// its error (pages after it are not attempted). Progress runs from 0 to 1
// over all pages. A source shorter than `length` gives its sound through
// one loop of it made first (output/loop.h). The temporary page images ("vistrope-preview-*.png" in
// the temporary folder) are removed whatever the outcome; made files are
// the caller's to keep or remove.
Status makePreviewVideo(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& info,
                        const std::vector<previewItem>& items, int pages, double length, double fps,
                        const std::vector<std::string>& files, const ProgressFn& progress);

}  // namespace gb
