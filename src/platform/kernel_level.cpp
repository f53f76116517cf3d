/*
 * Detects the processor's best level once, then lowers it on each query by a process-wide atomic
 * cap that can change at any time.
 */
#include "platform/kernel_level.h"

#include <atomic>

namespace platform {

namespace {

KernelLevel BestKernelLevel() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return KernelLevel::Avx2;
  if (__builtin_cpu_supports("sse2")) return KernelLevel::Sse2;
#endif
  return KernelLevel::Scalar;
}

// -1 until a caller caps the level.
std::atomic<int> g_cap{-1};

}  // namespace

KernelLevel CurrentKernelLevel() {
  static const KernelLevel best = BestKernelLevel();
  const int cap = g_cap.load(std::memory_order_relaxed);
  // With best Avx2 (2), cap 1 gives Sse2, while -1 or 2 gives Avx2.
  return cap >= 0 && cap < static_cast<int>(best) ? static_cast<KernelLevel>(cap) : best;
}

KernelLevel SetKernelLevel(KernelLevel cap) {
  // Read before the store, this is the effective level, not the raw cap: restoring it after an
  // uncapped start stores best itself, which limits nothing.
  const KernelLevel previous = CurrentKernelLevel();
  g_cap.store(static_cast<int>(cap), std::memory_order_relaxed);
  return previous;
}

}  // namespace platform
