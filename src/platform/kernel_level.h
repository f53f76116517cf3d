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

}  // namespace platform
