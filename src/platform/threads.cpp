#include "platform/threads.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace platform {

size_t UsableCores() {
  const size_t online = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return online;
  return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 1, online);
#else
  return online;
#endif
}

}  // namespace platform
