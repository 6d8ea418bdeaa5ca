// Smart extend rendering: applying a plan to frames, and the encode that
// streams a whole source through it.
//
// EncodeSmart runs two ffmpeg processes coupled by our own frame loop: one
// decodes the source to tile-sized RGB frames on its standard output, the
// other reads the rebuilt frames on its standard input and writes the output
// files. Both are ended and waited for, and the temporary timecode file is
// removed, before it returns, whatever the outcome.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/probe.h"
#include "output/audio.h"
#include "output/options.h"
#include "output/targets.h"
#include "process/ffmpeg_run.h"
#include "smart/plan.h"
#include "util/result.h"

namespace gb::smart {

// Rebuilds one frame: `src` is SrcW x H x 3 bytes of RGB, `out` OutW x H x 3.
// Columns that the plan takes whole (no blend, no gradient) are exact copies
// of their source columns. Allocates nothing.
// REQUIRES: src.size() >= SrcW * H * 3, out.size() >= OutW * H * 3.
void renderSmartFrame(const SmartPlan& plan, std::span<const uint8_t> src, std::span<uint8_t> out);

// The decoder's arguments: the source resampled to `fps`, scaled to the
// plan's tile size as RGB, looped and cut when the job sets a length.
// `pictureInput`, when not empty, replaces the source's input arguments (a
// looped source, see output/loop.h).
std::vector<std::string> smartDecodeArgs(const VideoInfo& src, const SmartPlan& plan, double fps,
                                         const Options& o, const std::vector<std::string>& pictureInput = {});

// The encoder's arguments: raw RGB frames of OutW x H on standard input,
// the sound of `audio`, and one output per non-empty path of `files`.
std::vector<std::string> smartEncodeArgs(const SmartPlan& plan, double fps, const AudioSetup& audio,
                                         const Options& o, const Outputs& files);

// Renders `files` (either path may be empty, not both) of `src` with `plan`.
// `ffmpeg` is the HAP-capable build when a HAP file is written. Progress
// (0 to 1) is reported from the calling thread. Fails with "cancelled" after
// a stop request, "encoding failed: ..." or "decoding failed: ..." with that
// process's cause (FFmpegRun::status), a write error, "no frames were
// decoded", or "ffmpeg stopped making progress ..." when no frame passes
// for a long time (both processes are then ended). When the encoder takes
// no more frames, the decoder is stopped at once. An output longer than
// its source repeats one loop of it made first at the tile size
// (output/loop.h). The files are the caller's: made by it before (so their
// names hold its own files), and removed by it when this fails. Frames are
// rebuilt on the calling thread and handed to the encoder by a thread of
// their own, from two output buffers in turn, so that the encoder never
// waits for a rebuild; nothing is allocated per frame.
Status EncodeSmart(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src,
                   const SmartPlan& plan, const ProgressFn& progress, const Options& o, const Outputs& files);

}  // namespace gb::smart
