// The one switch for the instruction-set level of the hand-vectorised kernels (the mix engine's
// and the 16-bit images'). Each level's kernels live in a file of their own, built with that
// level's compiler flags; the level chosen at run time says which of them may run.
#pragma once

namespace platform {

enum class KernelLevel { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// The best level the processor has, capped by SetKernelLevel.
KernelLevel CurrentKernelLevel();

// Caps the level (tests and benchmarks run each one; a cap above what the processor has
// changes nothing) and returns the level in use before, so that a caller can put it back.
KernelLevel SetKernelLevel(KernelLevel cap);

// The table of kernels for the level in use, from one per level (null where the build has none,
// on another processor family); a level missing falls to the next one down.
template <typename Table>
const Table& KernelsForCurrentLevel(const Table* avx2, const Table* sse2, const Table& scalar) {
  switch (CurrentKernelLevel()) {
    case KernelLevel::Avx2:
      if (avx2 != nullptr) return *avx2;
      [[fallthrough]];
    case KernelLevel::Sse2:
      if (sse2 != nullptr) return *sse2;
      [[fallthrough]];
    default:
      return scalar;
  }
}

}  // namespace platform
