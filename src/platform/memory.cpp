/*
 * Settles how many bytes a run may use, turns byte sizes into numbers and back into text, and
 * passes the kernel a huge-page hint for big blocks. The budget is worked out afresh on each call:
 * a value stored in the process-wide atomic wins, then the environment variable, then a share of
 * physical memory. MemoryBudgetSource repeats that order to name the winner, so the two have to
 * change together. Nothing is reserved or counted here: the caller brings the total to compare.
 */
#include "platform/memory.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/limits.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform {

void AdviseHugePages(void* block, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (block == nullptr || size < 4 * kHuge) return;
  // The start is rounded up and the end down, so neighbouring memory is never advised. An 8 MiB
  // block at 0x300000 gives 0x400000 to 0xA00000, which is 6 MiB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

namespace {

std::atomic<uint64_t> g_budget{0};  // 0: not set by the front end

// Unknown: assume a small machine.
uint64_t PhysicalMemory() {
  const uint64_t bytes = PhysicalMemoryBytes();
  return bytes != 0 ? bytes : uint64_t{4} << 30;
}

// Text that ParseByteSize rejects counts as an unset variable, so the percentage applies.
std::optional<uint64_t> BudgetFromEnvironment() {
  const char* text = std::getenv(kMemoryLimitVariable);
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  return ParseByteSize(text);
}

}  // namespace

uint64_t MemoryBudget() {
  if (const uint64_t set = g_budget.load(std::memory_order_relaxed)) return set;
  if (const std::optional<uint64_t> env = BudgetFromEnvironment()) return *env;
  // Dividing first keeps the product from overflowing, at a cost of less than 50 bytes.
  return PhysicalMemory() / 100 * kMemoryBudgetPercent;
}

void SetMemoryBudget(uint64_t bytes) {
  g_budget.store(bytes, std::memory_order_relaxed);
}

bool WithinMemoryBudget(uint64_t bytes) {
  return bytes <= MemoryBudget();
}

std::string MemoryBudgetSource() {
  if (g_budget.load(std::memory_order_relaxed) != 0) return "--memory-limit";
  if (BudgetFromEnvironment()) return kMemoryLimitVariable;
  return std::to_string(kMemoryBudgetPercent) + "% of physical memory";
}

std::optional<uint64_t> ParseByteSize(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
    ++digits;
  }
  if (digits == 0 || digits > 24) return std::nullopt;
  const std::string number(text.substr(0, digits));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // A second decimal point, as in "1.2.3", stops strtod early and is refused here.
  if (end != number.c_str() + number.size() || !(value > 0)) return std::nullopt;
  std::string unit;
  for (char c : text.substr(digits))
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int shift = 0;
  if (!unit.empty()) {
    static const char kUnits[] = "kmgt";
    const char* at = std::char_traits<char>::find(kUnits, 4, unit[0]);
    const std::string rest = unit.substr(1);
    if (at == nullptr || !(rest.empty() || rest == "b" || rest == "ib")) return std::nullopt;
    // For "1.5g" the letter is at index 2, so the shift is 30 and the result 1610612736.
    shift = 10 * static_cast<int>(at - kUnits + 1);
  }
  const double bytes = std::ldexp(value, shift);
  // The upper bound is the largest double below 2^64; casting anything from 2^64 up would be
  // undefined.
  if (bytes < 1 || bytes >= 18446744073709549568.0) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace platform
