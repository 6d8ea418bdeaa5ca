// The stripped 1920 × 1080 version of a ribbon: the ribbon cut into rows
// 1920 pixels wide, stacked from the top left of a black 1920 × 1080 picture,
// the first row at the top. It is encoded from the file just rendered for the
// target, so the layout work is not repeated.
//
// Everything here but makeStripped is pure and thread-safe; makeStripped runs
// one ffmpeg on the calling thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/probe.h"
#include "output/options.h"
#include "output/size.h"
#include "process/ffmpeg_run.h"
#include "util/result.h"

namespace gb {

// Rows of 1920 pixels that a ribbon `width` wide is cut into (the last one
// possibly narrower).
int strippedRows(int width);

// The rows of a ribbon of size `out` fit one 1920 × 1080 picture.
bool stripFits(Size out);

// The stripped file's path: the H.264 path without its extension (or, when
// there is no H.264 file, the HAP path without a final "_HAP.mov"), then
// "_STRIPPED_1920x1080" and ".mov" for the formats "mov" and "hap", else ".mp4".
std::string strippedName(std::string_view h264, std::string_view hap, FileFormat format);

// The sentence for an output's note: how the stripped version is laid out, or
// why there is none.
std::string stripNote(Size out);

// The filter graph that stacks the rows of input 0 (a rendered ribbon of size
// `out`) on a black 1920 × 1080 canvas at frame rate `fps` (the target's
// effective rate), ending in the label "[v]" in yuv420p.
std::string strippedGraph(Size out, double fps);

// The ffmpeg argument list that reads the rendered ribbon `input` and writes
// the stripped version to `output`: the input's sound copied unchanged, the
// H.264 settings of the target's options, the container timecode again when
// `o.TC` is set.
std::vector<std::string> strippedArgs(const VideoInfo& src, Size out, const std::string& input,
                                      const Options& o, const std::string& output);

// Writes the stripped version of the ribbon `input` (the target's rendered
// H.264 file, or its HAP file when it has none) to `output` with the normal
// ffmpeg build (the caller has made `output`, so the name holds its own
// file). Reports progress from 0 to 1 (the final 1 after success). A
// stop request kills ffmpeg and gives "cancelled". Refuses a ribbon whose
// rows do not fit one picture (see stripFits) without running ffmpeg.
Status makeStripped(std::stop_token stop, const std::string& ffmpeg, const VideoInfo& src, Size out,
                    const std::string& input, const Options& o, const std::string& output,
                    const ProgressFn& progress);

}  // namespace gb
