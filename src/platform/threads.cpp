/*
 * Tells how many cores to use: those the system grants the process, lowered by an optional
 * process-wide limit that may change at any time.
 */
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace platform {

namespace {

std::atomic<size_t> g_limit{0};  // 0: no limit

size_t AvailableCores() {
  // hardware_concurrency may return 0 when the count is unknown.
  const size_t online = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return online;
  // The affinity mask can allow fewer cores than are online.
  return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 1, online);
#else
  return online;
#endif
}

}  // namespace

void LimitUsableCores(size_t limit) {
  g_limit.store(limit, std::memory_order_relaxed);
}

size_t UsableCores() {
  const size_t limit = g_limit.load(std::memory_order_relaxed);
  const size_t cores = AvailableCores();
  return limit != 0 ? std::min(limit, cores) : cores;
}

}  // namespace platform
