// What the blend implementations (smart/blend*.cpp) share. Each takes the
// output columns [x0, x1) of every row, with the gradient correction when
// the plan has it, and leaves whatever it can't serve to blendGeneric.
//
// The files are built with -ffp-contract=off: a multiply and an add must
// never become one fused operation, or the bytes would differ from the
// per-pixel formula. The instruction-set functions carry their own target
// attributes rather than the files their own -m flags, so that no inline
// function of a header is ever built for a newer processor than the
// baseline and then shared with the rest of the program.
#pragma once

#include <cstdint>
#include <span>

#include "smart/plan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GB_X86_PATHS 1
#else
#define GB_X86_PATHS 0
#endif

namespace gb::smart::blend {

void blendGeneric(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1);

// How a vector path renders a unit of output columns (its group or block),
// each kind serving more column maps than the one before, at a higher cost.
enum class Kind : uint8_t { OneWindow, TwoWindows, Generic };

// blendGeneric over each run of units that `kinds` marks Generic, where unit
// i holds the columns from x + i * width, up to end.
void blendGenericRuns(const SmartPlan& p, const uint8_t* src, uint8_t* out, std::span<const Kind> kinds,
                      int x, int width, int end);

#if GB_X86_PATHS
// REQUIRES: the processor has AVX2.
void blendAvx2(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1);
// REQUIRES: the processor has AVX-512 F, BW and VBMI.
void blendAvx512(const SmartPlan& p, const uint8_t* src, uint8_t* out, int x0, int x1);
#endif

}  // namespace gb::smart::blend
