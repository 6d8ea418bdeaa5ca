// The column blending behind renderSmartFrame, in one implementation per
// instruction set. Every implementation computes the same bytes, so the
// fastest one the processor runs is chosen once; tests run each of them.
#pragma once

#include <cstdint>
#include <span>

#include "smart/plan.h"

namespace gb::smart::blend {

enum class Path {
  Generic,     // SSE2 on x86-64, plain C++ elsewhere
  Avx2,        // byte shuffles gathering pixel quads from source windows
  Avx512Vbmi,  // byte permutes gathering pixel groups from source windows
};

constexpr Path kPaths[] = {Path::Generic, Path::Avx2, Path::Avx512Vbmi};

// True when this build and this processor can run `path`.
bool available(Path path);

// The fastest available path, decided on the first call.
Path best();

// renderSmartFrame with the blending of `path`, which must be available.
void renderWith(Path path, const SmartPlan& plan, std::span<const uint8_t> src, std::span<uint8_t> out);

}  // namespace gb::smart::blend
