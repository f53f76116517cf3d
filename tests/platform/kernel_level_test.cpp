#include "platform/kernel_level.h"

#include <gtest/gtest.h>

namespace {

// One contract for every kernel family: the setter returns the level in use before, a cap only
// lowers the level, and putting the returned level back restores it.
TEST(KernelLevel, CapLowersAndReturnsThePreviousLevel) {
  const platform::KernelLevel best = platform::CurrentKernelLevel();
  EXPECT_EQ(platform::SetKernelLevel(platform::KernelLevel::Scalar), best);
  EXPECT_EQ(platform::CurrentKernelLevel(), platform::KernelLevel::Scalar);
  EXPECT_EQ(platform::SetKernelLevel(platform::KernelLevel::Avx2), platform::KernelLevel::Scalar);
  EXPECT_EQ(platform::CurrentKernelLevel(), best);  // above what the processor has: no change
  platform::SetKernelLevel(platform::KernelLevel::Sse2);
  EXPECT_EQ(platform::CurrentKernelLevel(),
            best < platform::KernelLevel::Sse2 ? best : platform::KernelLevel::Sse2);
  platform::SetKernelLevel(best);
  EXPECT_EQ(platform::CurrentKernelLevel(), best);
}

}  // namespace
