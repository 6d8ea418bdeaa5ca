// Repeating a source for an output longer than it.
//
// ffmpeg's own input looping ("-stream_loop") trusts the container's
// timestamps to know where a loop ends. Streaming segments that start at
// 10 s, raw streams without timestamps, AVIs and sources whose sound is
// shorter than their picture make it stall, drop frames at each loop or let
// the sound drift. So a looped render first decodes one loop of the source
// at the output's frame rate and size into plain files of known shape: raw
// frames, and 48 kHz sound cut or padded to exactly the picture's length.
// ffmpeg repeats those exactly, and the source is decoded only once however
// often it repeats. Memory stays flat: the loop lives on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "output/audio.h"
#include "output/options.h"
#include "process/ffmpeg_run.h"
#include "util/result.h"

namespace gb {

// Whether an output with options `o` repeats `src`: it has a length of its
// own and the source is a still, has no known length, or is shorter.
bool needsLoop(const VideoInfo& src, const Options& o);

// The options a render of `src` works with: a still with no length of its
// own is rendered for kStillSeconds.
Options renderOptions(const VideoInfo& src, const Options& o);

// The part of a looped render's progress that making the loop takes: the
// source's share of the seconds read and written, at most a half.
double loopShare(const VideoInfo& src, const Options& o);

// How one loop's frames are decoded: `filter` (an ffmpeg video filter text
// ending with the frame size; it may be empty) brings the source's picture
// to `w` × `h`, and the frames are stored as `pixFmt`, 3 bytes per pixel
// ("yuv444p", "rgb24").
struct LoopShape {
  std::string filter;
  int w = 0;
  int h = 0;
  std::string pixFmt;
};

// One loop of a source on disk. Frame k of the loop is frame k of the
// output; the sound (when the source has any) has exactly the samples of
// `frames` frames at the output rate.
struct LoopedSource {
  TempFile picture;  // raw frames of `shape`, one after the other
  TempFile sound;    // raw 32-bit float samples, 48 kHz, `channels` interleaved
  LoopShape shape;
  std::string rate;  // the frame rate as ffmpeg reads it
  int channels = 0;  // 0 without sound
  int64_t frames = 0;

  // Input arguments that repeat the picture endlessly.
  std::vector<std::string> pictureInput() const;
  // Input arguments that repeat the sound endlessly; empty without sound.
  std::vector<std::string> soundInput() const;
};

// The arguments of the run that writes one loop of `src` at frame rate
// `fps` to the files `picture` and `sound` (the sound only when the source
// has any).
std::vector<std::string> loopArgs(const VideoInfo& src, double fps, const LoopShape& shape,
                                  const std::string& picture, const std::string& sound);

// Makes the empty temporary files "vistrope-loop-<number>.raw" (and ".pcm"
// when the source has sound) of a loop of `src` at `fps` in `shape`, so that
// its inputs are known before it is filled. The files go with the result.
Result<LoopedSource> newLoop(const VideoInfo& src, double fps, const LoopShape& shape);

// Decodes one loop of `src` into `loop` (made by newLoop for it) and counts
// its frames. Progress is reported from 0 to 1 as the source is read. Fails
// with the runner's error, or "the video gave no picture to repeat".
Status fillLoop(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src, LoopedSource& loop,
                const ProgressFn& progress);

}  // namespace gb
